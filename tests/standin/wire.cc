/*
 * Converts the shared value types to JSON and back through to_json and from_json overloads, which
 * nlohmann finds by argument type. Text that may hold arbitrary bytes passes through bytesJson()
 * and bytesFrom(), while fields written directly must be UTF-8 or the later dump throws. The
 * object readers fetch fields with at(), so a missing key throws instead of leaving a default. A
 * field added to a writer therefore needs its counterpart in the reader under the same key.
 */
#include "standin/wire.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace standin {

using nlohmann::json;

namespace {

// Pairs become two-element arrays, not object members, so repeated names and their order survive.
// Starting from json::array() makes an empty list [] rather than null.
json pairsJson(const std::vector<std::pair<std::string, std::string>>& pairs) {
  json out = json::array();
  for (const auto& [name, value] : pairs) out.push_back({bytesJson(name), bytesJson(value)});
  return out;
}

std::vector<std::pair<std::string, std::string>> pairsFrom(const json& in) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const json& pair : in) pairs.emplace_back(bytesFrom(pair.at(0)), bytesFrom(pair.at(1)));
  return pairs;
}

json optionalJson(const std::optional<std::uint64_t>& value) {
  // Null stands for "not set" and stays distinct from 0, which for cutAfter means closing before
  // the first byte of the body.
  return value ? json(*value) : json(nullptr);
}

std::optional<std::uint64_t> optionalFrom(const json& in) {
  if (in.is_null()) return std::nullopt;
  return in.get<std::uint64_t>();
}

}  // namespace

json bytesJson(const std::string& bytes) {
  // Building the JSON string does not check its encoding; only dump() does, so its result is
  // thrown away and just the exception counts. One bad byte turns the whole text into the binary
  // form: "\xff" becomes the byte list [255].
  json text = bytes;
  try {
    (void)text.dump();  // throws on bytes that are not UTF-8
    return text;
  } catch (const json::type_error&) {
    return json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
}

std::string bytesFrom(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // A value still in memory is binary, but after dump and parse the same value is a plain object
  // with a "bytes" array, handled below. Both forms have to be accepted.
  if (value.is_binary()) return std::string(value.get_binary().begin(), value.get_binary().end());
  std::vector<std::uint8_t> bytes = value.at("bytes").get<std::vector<std::uint8_t>>();
  return std::string(bytes.begin(), bytes.end());
}

void to_json(json& out, const RecordedRequest& request) {
  json params = json::array();
  // A name that occurs twice in the multimap gives two pairs; an object keyed by name would keep
  // only one.
  for (const auto& [name, value] : request.params)
    params.push_back({bytesJson(name), bytesJson(value)});
  out = {{"method", request.method},
         {"path", bytesJson(request.path)},
         {"target", bytesJson(request.target)},
         {"query", bytesJson(request.query)},
         {"headers", pairsJson(request.headers)},
         {"body", bytesJson(request.body)},
         {"params", params}};
}

void from_json(const json& in, RecordedRequest& request) {
  request.method = in.at("method").get<std::string>();
  request.path = bytesFrom(in.at("path"));
  request.target = bytesFrom(in.at("target"));
  request.query = bytesFrom(in.at("query"));
  request.headers = pairsFrom(in.at("headers"));
  request.body = bytesFrom(in.at("body"));
  // emplace only adds, so params left from an earlier use of the object would otherwise mix with
  // the new ones.
  request.params.clear();
  for (auto& [name, value] : pairsFrom(in.at("params"))) request.params.emplace(name, value);
}

// The two JSON bodies travel as text, not as nested JSON, so their spacing and key order stay
// exact and they need not even be valid JSON.
void to_json(json& out, const Customer& customer) {
  out = {{"version", bytesJson(customer.version)},
         {"companyJson", bytesJson(customer.companyJson)},
         {"userJson", bytesJson(customer.userJson)}};
}

void from_json(const json& in, Customer& customer) {
  customer.version = bytesFrom(in.at("version"));
  customer.companyJson = bytesFrom(in.at("companyJson"));
  customer.userJson = bytesFrom(in.at("userJson"));
}

void to_json(json& out, const Reply& reply) {
  out = {{"status", reply.status},
         {"body", bytesJson(reply.body)},
         {"contentType", reply.contentType},
         {"location", bytesJson(reply.location)}};
}

void from_json(const json& in, Reply& reply) {
  reply.status = in.at("status").get<int>();
  reply.body = bytesFrom(in.at("body"));
  reply.contentType = in.at("contentType").get<std::string>();
  reply.location = bytesFrom(in.at("location"));
}

void to_json(json& out, Service service) {
  // The last branch takes every value but the first two, so a new enumerator would be sent as
  // "user" until it gets its own name here and in from_json.
  out = service == Service::version ? "version" : service == Service::company ? "company" : "user";
}

void from_json(const json& in, Service& service) {
  const std::string name = in.get<std::string>();
  if (name == "version") {
    service = Service::version;
  } else if (name == "company") {
    service = Service::company;
  } else if (name == "user") {
    service = Service::user;
  } else {
    // An unknown name is refused rather than mapped to a default. This is not a json exception, so
    // a handler for json::exception does not catch it.
    throw std::invalid_argument("no service " + name);
  }
}

void to_json(json& out, const PathReply& reply) {
  out = {{"status", reply.status},
         {"location", bytesJson(reply.location)},
         {"headers", pairsJson(reply.headers)},
         {"contentType", reply.contentType},
         {"body", bytesJson(reply.body)},
         {"echo", reply.echo},
         {"cutAfter", optionalJson(reply.cutAfter)},
         {"chunked", reply.chunked},
         {"pauseMs", reply.pause.count()}};
}

// Every key is required, even for fields that have defaults in the struct; cutAfter must be
// present as null when it is not set.
void from_json(const json& in, PathReply& reply) {
  reply.status = in.at("status").get<int>();
  reply.location = bytesFrom(in.at("location"));
  reply.headers = pairsFrom(in.at("headers"));
  reply.contentType = in.at("contentType").get<std::string>();
  reply.body = bytesFrom(in.at("body"));
  reply.echo = in.at("echo").get<bool>();
  reply.cutAfter = optionalFrom(in.at("cutAfter"));
  reply.chunked = in.at("chunked").get<bool>();
  // The unit is in the key name and must match the writer: a pause of 5 ms travels as 5.
  reply.pause = std::chrono::milliseconds(in.at("pauseMs").get<long>());
}

// For file, only the path is sent, not the contents, so the receiving process has to be able to
// open it under that name.
void to_json(json& out, const ArchiveReply& reply) {
  out = {{"status", reply.status},       {"location", bytesJson(reply.location)},
         {"size", reply.size},           {"cutAfter", optionalJson(reply.cutAfter)},
         {"chunked", reply.chunked},     {"pauseMs", reply.pause.count()},
         {"pieceSize", reply.pieceSize}, {"file", bytesJson(reply.file)}};
}

void from_json(const json& in, ArchiveReply& reply) {
  reply.status = in.at("status").get<int>();
  reply.location = bytesFrom(in.at("location"));
  reply.size = in.at("size").get<std::uint64_t>();
  reply.cutAfter = optionalFrom(in.at("cutAfter"));
  reply.chunked = in.at("chunked").get<bool>();
  reply.pause = std::chrono::milliseconds(in.at("pauseMs").get<long>());
  reply.pieceSize = in.at("pieceSize").get<std::size_t>();
  reply.file = bytesFrom(in.at("file"));
}

// The certificate and key also travel as paths. A port of 0 passes unchanged, leaving the choice
// of a free port to the receiver.
void to_json(json& out, const Options& options) {
  out = {{"host", options.host},
         {"port", options.port},
         {"certFile", bytesJson(options.certFile)},
         {"keyFile", bytesJson(options.keyFile)}};
}

void from_json(const json& in, Options& options) {
  options.host = in.at("host").get<std::string>();
  options.port = in.at("port").get<int>();
  options.certFile = bytesFrom(in.at("certFile"));
  options.keyFile = bytesFrom(in.at("keyFile"));
}

}  // namespace standin
