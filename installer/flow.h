// The installer's run, from the greeting to the web address.
#pragma once

#include <optional>
#include <string>

#include "container/image_archive.h"
#include "prompts.h"

// How the run changes the telephony tables: with the run's own statements, or
// (--online) by rebuilding each beside the live one, for a PBX taking calls.
enum class Mode { plain, online };

// What a program that drives the installer gives the run or the check
// besides its mode: where the answers come from, and the image archive it
// brought in place of the download.
struct Driven {
  AnswerSource answers = {};
  std::optional<container::ImageArchive> archive = {};
};

// With an image archive given that names the image of another version than the
// vendor's: refuses the run or the check (status 2) before anything is changed.
void refuseArchiveOfOtherVersion(const Driven& driven, std::string_view version);

int runInstaller(Mode mode = Mode::plain, const Driven& driven = {});
