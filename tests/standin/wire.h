// The stand-in's values as JSON, for the control channel between a test and
// the stand-in program. Byte strings travel as JSON strings when they are
// UTF-8, and as nlohmann's binary form ({"bytes":[...]}) when they are not.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "standin/values.h"

namespace standin {

nlohmann::json bytesJson(const std::string& bytes);
std::string bytesFrom(const nlohmann::json& value);

void to_json(nlohmann::json& out, const RecordedRequest& request);
void from_json(const nlohmann::json& in, RecordedRequest& request);
void to_json(nlohmann::json& out, const Customer& customer);
void from_json(const nlohmann::json& in, Customer& customer);
void to_json(nlohmann::json& out, const Reply& reply);
void from_json(const nlohmann::json& in, Reply& reply);
void to_json(nlohmann::json& out, Service service);
void from_json(const nlohmann::json& in, Service& service);
void to_json(nlohmann::json& out, const PathReply& reply);
void from_json(const nlohmann::json& in, PathReply& reply);
void to_json(nlohmann::json& out, const ArchiveReply& reply);
void from_json(const nlohmann::json& in, ArchiveReply& reply);
void to_json(nlohmann::json& out, const Options& options);
void from_json(const nlohmann::json& in, Options& options);

}  // namespace standin
