// An image archive that the caller brings instead of the download (--archive
// FILE): read through libarchive to tell whether it is a gzip-compressed
// docker image archive (what docker save writes: manifest.json and/or
// repositories at its root) and which images it names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace container {

struct ImageArchive {
  std::string path;                 // absolute
  std::vector<std::string> images;  // "quorvel_local_2.3:latest"; empty when it names none
};

// Reads the whole archive; refused (its text for the administrator) when it is
// not gzip-compressed, not a tar archive, cut short, or without manifest.json
// and repositories at its root.
Result<ImageArchive> readImageArchive(const std::string& path);

// Whether the archive is of this version's image: every image it names is
// quorvel_local_<version>, with any tag; an archive that names none is taken.
Status archiveOfVersion(const ImageArchive& archive, std::string_view version);

}  // namespace container
