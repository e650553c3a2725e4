// The installer's run, from the greeting to the web address.
#pragma once

#include <optional>
#include <string>

#include "container/image_archive.h"
#include "database/online.h"
#include "database/prepare.h"
#include "prompts.h"
#include "vendor_api/vendor_api.h"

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

// What the run and its check make of the seed rows stored before: a program's
// run takes those equal to the vendor's records as an earlier run's work, so
// that a roll-out run again finishes a host that stopped half-way; the run
// typed at the console sends its INSERTs as it always has.
database::StoredSeedRows storedSeedRows(const Driven& driven);

// With an image archive given that names the image of another version than the
// vendor's: refuses the run or the check (status 2) before anything is changed.
void refuseArchiveOfOtherVersion(const Driven& driven, std::string_view version);

// What the online rebuild shows: its lines, and the copy's progress on the spinner's line.
database::RebuildReport onlineReport();

// The text that refuses a run, a check or an upgrade whose answers pin another
// version than the vendor's; empty when none is pinned or the two agree.
std::string pinnedOtherVersion(const Driven& driven, std::string_view version);

// With a pinned version other than the vendor's: ends the run or the upgrade
// (status 1, blocked) before anything is changed.
void refusePinnedOtherVersion(const Driven& driven, std::string_view version);

// The vendor's step of a run and of an upgrade: the version the vendor names,
// the run refused when the answers pin another or the archive given is of
// another, then the customer's records (the run's ending where there are none).
struct VendorAnswer {
  std::string version;
  vendor::CustomerRecords records;
};
VendorAnswer askVendor(const Driven& driven, std::string_view fid);

int runInstaller(Mode mode = Mode::plain, const Driven& driven = {});
