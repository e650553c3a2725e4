/*
 * Walks a tar archive once with libarchive and collects the image names from its index files,
 * manifest.json and repositories, in whatever order they stand. The walk goes on to the end of the
 * archive after an index has been read, so a file that is cut short later is still refused. Names
 * from both indexes go into one list, with duplicates kept. The version check works on that list
 * and does not open the file again. Failures come back as Error values with their text.
 */
#include "container/image_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "console/console.h"
#include "statistics_system.h"

namespace container {
namespace {

using console::format;

// The library's reader, freed on every path out.
using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// manifest.json and repositories are a few hundred bytes; more is no image archive's.
constexpr la_int64_t kLargestIndex = 1 << 20;

// Some tar writers store root entries as "./manifest.json", so leading "./" pairs are removed,
// repeated ones too. "sub/manifest.json" keeps its directory and therefore does not count as an
// index. A missing name becomes an empty one.
std::string entryName(struct archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  std::string_view text = name != nullptr ? name : "";
  while (text.starts_with("./")) text.remove_prefix(2);
  return std::string(text);
}

Result<std::string> entryData(struct archive* reader, struct archive_entry* entry) {
  const la_int64_t size = archive_entry_size(entry);
  // The size comes from the entry's header and is checked before the buffer is allocated, so a
  // damaged header cannot ask for a huge one. Exactly 1048576 bytes still pass.
  if (size < 0 || size > kLargestIndex) return Error{"too large"};
  std::string data(static_cast<size_t>(size), '\0');
  const la_ssize_t read = archive_read_data(reader, data.data(), data.size());
  // Fewer bytes than the header announced is an error as well; libarchive may have no text for
  // that case, hence the fallback.
  if (read < 0 || read != size) return Error{archive_error_string(reader) ? archive_error_string(reader) : "short read"};
  return data;
}

// The names in docker save's manifest.json: [{"RepoTags": ["name:tag", ...], ...}, ...].
Result<std::vector<std::string>> manifestImages(const std::string& text) {
  // With exceptions turned off, broken JSON gives a discarded value, which is no array and so
  // takes the error path below.
  const nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
  if (!manifest.is_array()) return Error{"manifest.json is no list"};
  std::vector<std::string> images;
  for (const nlohmann::json& image : manifest) {
    if (!image.is_object()) return Error{"manifest.json holds other than images"};
    const auto tags = image.find("RepoTags");
    // An image saved by its id has no tags. It adds no name and is no error.
    if (tags == image.end() || tags->is_null()) continue;
    if (!tags->is_array()) return Error{"RepoTags is no list"};
    for (const nlohmann::json& tag : *tags) {
      if (!tag.is_string()) return Error{"a RepoTag is no text"};
      images.push_back(tag.get<std::string>());
    }
  }
  return images;
}

// The names in the older repositories file: {"name": {"tag": "id"}, ...}.
Result<std::vector<std::string>> repositoriesImages(const std::string& text) {
  const nlohmann::json repositories = nlohmann::json::parse(text, nullptr, false);
  if (!repositories.is_object()) return Error{"repositories is no object"};
  std::vector<std::string> images;
  for (const auto& [name, tags] : repositories.items()) {
    if (!tags.is_object()) return Error{"the tags of " + name + " are no object"};
    // Builds the form that RepoTags uses, {"quorvel_local_2.3": {"latest": ...}} giving
    // "quorvel_local_2.3:latest", so both indexes can fill the same list.
    for (const auto& [tag, id] : tags.items()) images.push_back(name + ":" + tag);
  }
  return images;
}

}  // namespace

Result<ImageArchive> readImageArchive(const std::string& path) {
  std::error_code error;
  // The path is made absolute as text, from the working directory; links are not resolved and the
  // file need not exist yet.
  ImageArchive archive{std::filesystem::absolute(path, error).lexically_normal().string(), {}};
  if (error) return Error{format("архив %s: %s", {path, error.message()})};
  const std::string notAnArchive =
      format("%s — не архив образа docker (docker save, сжатый gzip)", {path});

  Reader reader(archive_read_new(), archive_read_free);
  if (!reader) return Error{"archive_read_new"};
  // Gzip and tar are the two formats enabled. libarchive also reads uncompressed input without
  // being asked, which is why the filter is checked separately.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return Error{format("архив %s: %s", {path, archive_error_string(reader.get())})};
  }
  bool indexed = false;
  bool gzip = false;
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so the walk goes on; anything worse ends it.
    if (next != ARCHIVE_OK && next != ARCHIVE_WARN) {
      const char* why = archive_error_string(reader.get());
      return Error{notAnArchive + ": " + (why != nullptr ? why : "не прочитать")};
    }
    // Asked once a header has been read, when the filters are settled. For a plain tar the code is
    // not gzip.
    gzip = gzip || archive_filter_code(reader.get(), 0) == ARCHIVE_FILTER_GZIP;
    const std::string name = entryName(entry);
    if (name != "manifest.json" && name != "repositories") continue;
    Result<std::string> data = entryData(reader.get(), entry);
    if (!data) return Error{notAnArchive + ": " + name + ": " + data.error().text};
    Result<std::vector<std::string>> images =
        name == "manifest.json" ? manifestImages(*data) : repositoriesImages(*data);
    if (!images) return Error{notAnArchive + ": " + images.error().text};
    for (std::string& image : *images) archive.images.push_back(std::move(image));
    indexed = true;
  }
  // Checked before the index, so a plain tar from docker save is told about its compression.
  if (!gzip) return Error{notAnArchive + ": не сжат gzip"};
  if (!indexed) return Error{notAnArchive + ": в нём нет manifest.json и repositories"};
  return archive;
}

// The colon matters: for quorvel_local_2.3 the image "quorvel_local_2.3:latest" passes, while
// "quorvel_local_2.30:latest" does not. The first image that differs is the one reported.
Status archiveOfVersion(const ImageArchive& archive, std::string_view version) {
  const std::string name = statistics_system::imageName(version);
  for (const std::string& image : archive.images) {
    if (image != name && !image.starts_with(name + ":")) {
      return Error{format("%s — образ %s, а поставщик назвал версию %s (нужен образ %s)",
                          {archive.path, image, std::string(version), name})};
    }
  }
  return {};
}

}  // namespace container
