#include "container/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "console/console.h"
#include "settings.h"
#include "standin/download_site.h"
#include "standin/standin.h"
#include "support/capture.h"
#include "support/planted.h"
#include "support/transcript.h"

namespace {

using namespace container;

namespace fs = std::filesystem;
using standin::ArchiveReply;
using standin::DownloadSite;
using support::generalFailureWarning;
using support::normalisedLog;
using support::readFile;
using support::warning;
using support::withoutHeaderTimes;

// The expected paths begin with a slash and are appended directly, so this setting has to end
// without one.
const std::string kSite = settings::downloadSiteUrl;
const std::string kStart = "Начинаю загрузку docker-контейнера\n";
const std::string kDone = "Загрузка завершена\n";
const std::string kArchive = "quorvel_local_2.3.tgz";
const std::string kTemporary = "quorvel_local_2.3.tgz.tmp";

// One redraw of the progress line: back to the start, 35 spaces over the former text, back again,
// then the new text without a line end. The blanks keep a shorter text from showing the tail of a
// longer one. Redraws follow each other directly, so expected outputs are built by joining these
// strings.
std::string progress(std::string_view size) {
  return "\r" + std::string(35, ' ') + "\rЗагружаю... " + std::string(size) + " завершено";
}

// One leading capital F is dropped and no more: "FF7" becomes "F7", while "f12345" stays whole. In
// the URL the short identifier is escaped as a path segment of its own, where ".." must become
// "%2E%2E" or it would mean the parent directory. The dots of a version stay as they are, since
// they stand inside a longer file name.
TEST(ArchiveNames, ShortIdentifierAndFileUrl) {
  struct Case {
    std::string fid, version, shortId, path;
  };
  const Case cases[] = {
      {"F12345", "2.3", "12345", "/zuzoriver/12345/quorvel_local_2.3.tgz"},
      {"f12345", "2.3", "f12345", "/zuzoriver/f12345/quorvel_local_2.3.tgz"},
      {"FF7", "2.3", "F7", "/zuzoriver/F7/quorvel_local_2.3.tgz"},
      {"F", "2.3", "", "/zuzoriver//quorvel_local_2.3.tgz"},
      {"", "2.3", "", "/zuzoriver//quorvel_local_2.3.tgz"},
      {"F1%2?3#Ёж", "2.3", "1%2?3#Ёж", "/zuzoriver/1%252%3F3%23%D0%81%D0%B6/quorvel_local_2.3.tgz"},
      {"F..", "2.3", "..", "/zuzoriver/%2E%2E/quorvel_local_2.3.tgz"},
      {"F12345", "2.3-rc_1~x", "12345", "/zuzoriver/12345/quorvel_local_2.3-rc_1~x.tgz"},
      {"F12345", "2.3 b/../#?", "12345",
       "/zuzoriver/12345/quorvel_local_2.3%20b%2F..%2F%23%3F.tgz"},
      {"F12345", "", "12345", "/zuzoriver/12345/quorvel_local_.tgz"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the same two checks.
    SCOPED_TRACE(c.fid + " " + c.version);
    EXPECT_EQ(shortIdentifier(c.fid), c.shortId);
    EXPECT_EQ(fileUrl(c.fid, c.version), kSite + c.path);
  }
}

// On disk the version is used as it stands: "2.3 b%" keeps its space and percent sign, where the
// URL would carry escapes.
TEST(ArchiveNames, FileAndTemporaryNames) {
  EXPECT_EQ(fileBasePath("2.3"), "quorvel_local_2.3.tgz");
  EXPECT_EQ(fileBasePath(""), "quorvel_local_.tgz");
  EXPECT_EQ(fileBasePath("2.3 b%"), "quorvel_local_2.3 b%.tgz");
  EXPECT_EQ(temporaryName("quorvel_local_2.3.tgz"), "quorvel_local_2.3.tgz.tmp");
}

// Units step by 1000. A value below ten gets one decimal and a larger one gets none, so 9949 reads
// "9.9 kB" and 9950 reads "10 kB". Ties differ by form: 1250 goes up to 1.3, while 12500 and 13500
// go to the even 12 and 14. Rounding does not move the unit: 999999 reads "1000 kB", not "1.0 MB".
// The last row is the largest 64-bit value.
TEST(ByteSizeText, DecimalUnits) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {5, "5 B"},
      {9, "9 B"},
      {10, "10 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1234, "1.2 kB"},
      {1250, "1.3 kB"},
      {9949, "9.9 kB"},
      {9950, "10 kB"},
      {12500, "12 kB"},
      {13500, "14 kB"},
      {999999, "1000 kB"},
      {1500000, "1.5 MB"},
      {734003200, "734 MB"},
      {1073741824, "1.1 GB"},
      {18446744073709551615ull, "18 EB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(byteSizeText(bytes), text) << bytes;
  }
}

// Without skipsRepeats a redraw follows each write, even an empty one. The totals 1200, 1200 and
// 1234 all read "1.2 kB", hence three equal redraws. Write returns the length of its chunk, so the
// returned values add up to Total: 1200 + 0 + 34 = 1234.
TEST(WriteCounter, CountsEachChunkAndRedrawsTheLine) {
  support::Captured result = support::runCaptured([] {
    WriteCounter counter;
    std::string chunk(1200, 'a');
    size_t written = counter.Write(chunk);
    written += counter.Write("");
    written += counter.Write(std::string(34, 'b'));
    // The counts leave through the output, because variables changed in the child do not reach the
    // parent.
    console::writePlain("|" + std::to_string(written) + "|" + std::to_string(counter.Total));
  });
  EXPECT_EQ(result.out, progress("1.2 kB") + progress("1.2 kB") + progress("1.2 kB") + "|1234|1234")
      << support::escaped(result.out);
}

TEST(WriteCounter, OnATerminalRedrawsOnlyTextsThatChangeTheLine) {
  support::Captured result = support::runCaptured([] {
    WriteCounter counter;
    counter.skipsRepeats = true;
    // The running totals are 5, 1200, 1230, 1239, 1299, 1300, 1301 and 1302 bytes.
    for (size_t size : {5, 1195, 30, 9, 60, 1, 1, 1}) counter.Write(std::string(size, 'x'));
    // The last three writes drew nothing, so Finish makes the closing redraw for the final total.
    counter.Finish();
  });
  // Totals: 5 B, 1.2 kB three times, 1.3 kB four times: the
  // first of each text, and the last redraw, which repeats the text on the line.
  EXPECT_EQ(result.out,
            progress("5 B") + progress("1.2 kB") + progress("1.3 kB") + progress("1.3 kB"))
      << support::escaped(result.out);
}

TEST(WriteCounter, OnATerminalTheFirstAndLastRedrawsAreMadeOnce) {
  support::Captured result = support::runCaptured([] {
    WriteCounter counter;
    counter.skipsRepeats = true;
    counter.Write(std::string(5, 'x'));
    counter.Finish();  // the last redraw was made already
    WriteCounter other;
    other.skipsRepeats = true;
    other.Write(std::string(5, 'x'));
    // The total of 7 changes the text, so this write draws it at once and leaves Finish nothing to
    // add.
    other.Write(std::string(2, 'x'));
    other.Finish();
  });
  EXPECT_EQ(result.out, progress("5 B") + progress("5 B") + progress("7 B"))
      << support::escaped(result.out);
}

// Each test serves its archives from the stand-in service, on the port of the
// build's download site, and runs the download in a child inside a fresh
// working directory.
class DownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/download-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Links are resolved here because the tests compare the path that the download reports with
    // one built from dir_; a /tmp that is itself a link would make the two differ.
    dir_ = fs::canonical(pattern);
    Status started = service_.start();
    ASSERT_TRUE(started.ok()) << started.error().text;
  }
  // Also runs after a failed assertion, so planted directories and partial files go too.
  // RequestThatFailsLeavesAnEmptyTemporaryFile has stopped the service by then, so stop has to
  // bear a second call.
  void TearDown() override {
    service_.stop();
    fs::remove_all(dir_);
  }

  // downloadArchive in a child; the returned path follows in brackets.
  support::Captured download(std::string_view fid = "F12345", std::string_view version = "2.3",
                             const std::function<void()>& prepare = {}) {
    // The child changes directory, so relative archive names land in dir_ while the parent stays
    // where it was. Status 99 marks a failed chdir and keeps it apart from the 1 of a failed
    // download.
    return support::runCaptured([&] {
      if (chdir(dir_.c_str()) != 0) _exit(99);
      // Runs in the child, so a umask, a resource limit or an ignored signal set here ends with it
      // and cannot reach other tests.
      if (prepare) prepare();
      // On an error orFail ends the child with status 1, so the bracketed path stands in the
      // output of a successful run alone.
      std::string path = console::orFail(downloadArchive(fid, version));
      console::writePlain("[" + path + "]");
    });
  }

  std::string archiveUrl() const { return kSite + DownloadSite::archivePath("12345", "2.3"); }

  // Declared before site_, which takes a reference to it: members are built in the order of
  // declaration and destroyed in reverse.
  standin::StandinService service_;
  DownloadSite site_{service_};
  // The download of the five-byte archive that the site serves: its lines, and
  // the archive in place with nothing left under the temporary name.
  void expectFiveByteArchiveDownloaded(const support::Captured& result) {
    // A fatal failure here leaves this helper, not the test that called it; the caller goes on
    // with its next statement.
    ASSERT_EQ(result.exitStatus, 0) << support::escaped(result.err);
    EXPECT_EQ(result.out,
              kStart + progress("5 B") + "\n" + kDone + "[" + (dir_ / kArchive).string() + "]")
        << support::escaped(result.out);
    EXPECT_EQ(result.err, "");
    std::string why;
    EXPECT_TRUE(standin::fileHoldsArchive(dir_ / kArchive, 5, &why)) << why;
    // symlink_status does not follow links, so a dangling link left under the temporary name
    // counts as present. Plain exists would miss it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / kTemporary)));
  }

  // The child's working directory, with links resolved; new for each test and removed in TearDown.
  fs::path dir_;
};

TEST_F(DownloadTest, FiveByteArchive) {
  site_.serveArchive("12345", "2.3", 5);
  expectFiveByteArchiveDownloaded(download());

  // One plain GET, with no headers of the installer's own.
  std::vector<standin::RecordedRequest> requests = service_.requests();
  // Fatal, because the checks below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/zuzoriver/12345/quorvel_local_2.3.tgz");
  for (const auto& [name, value] : requests[0].headers) {
    // regex_match needs the whole name to fit, so a User-Agent or an Accept-Encoding header fails
    // the test. Header names are compared without regard to case.
    static const std::regex allowed("Host|Accept|REMOTE_ADDR|REMOTE_PORT|LOCAL_ADDR|LOCAL_PORT",
                                    std::regex::icase);
    EXPECT_TRUE(std::regex_match(name, allowed)) << name << ": " << value;
  }
}

TEST_F(DownloadTest, ArchiveOfExactly999999BytesEndsWith1000kB) {
  site_.serveArchive("12345", "2.3", 999999);
  support::Captured result = download();
  ASSERT_EQ(result.exitStatus, 0) << support::escaped(result.err);
  // The tail alone is compared, since the redraws before it depend on how the body is split on
  // arrival.
  const std::string tail =
      progress("1000 kB") + "\n" + kDone + "[" + (dir_ / kArchive).string() + "]";
  EXPECT_TRUE(result.out.ends_with(tail))
      << support::escaped(result.out.substr(result.out.size() - 200));
  // Each chunk of at most 32 KiB is drawn: at least 999 999 / 32 768 lines.
  size_t lines = 0;
  for (size_t at = result.out.find("\rЗагружаю"); at != std::string::npos;
       at = result.out.find("\rЗагружаю", at + 1)) {
    ++lines;
  }
  // Integer division gives 30. Smaller chunks add lines, so this can be a lower bound only.
  EXPECT_GE(lines, 999999u / 32768u);
  std::string why;
  EXPECT_TRUE(standin::fileHoldsArchive(dir_ / kArchive, 999999, &why)) << why;
}

// Identifiers are sent as one path segment each, whatever they hold.
TEST_F(DownloadTest, IdentifierReachesTheSiteAsOneSegment) {
  struct Case {
    std::string fid, shortId, target;
  };
  const Case cases[] = {
      {"F1%2?3#Ёж", "1%2?3#Ёж", "/zuzoriver/1%252%3F3%23%D0%81%D0%B6/quorvel_local_2.3.tgz"},
      {"F..", "..", "/zuzoriver/%2E%2E/quorvel_local_2.3.tgz"},
      {"F", "", "/zuzoriver//quorvel_local_2.3.tgz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fid);
    // Both leftovers of the row before are cleared: the old request would spoil the count of one,
    // and the old archive would let the file check pass without a download.
    service_.clearRequests();
    fs::remove(dir_ / kArchive);
    site_.serveArchive(c.shortId, "2.3", 7);
    support::Captured result = download(c.fid);
    EXPECT_EQ(result.exitStatus, 0) << support::escaped(result.err);
    std::vector<standin::RecordedRequest> requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.target);
    std::string why;
    EXPECT_TRUE(standin::fileHoldsArchive(dir_ / kArchive, 7, &why)) << why;
  }
}

// 204 and 206 are success codes in HTTP, yet they are refused like 404 and 500, as neither brings
// the whole archive. The temporary file is there with zero bytes because it is made before the
// request and the refused body is not written to it.
TEST_F(DownloadTest, RefusedStatusesLeaveAnEmptyTemporaryFile) {
  const std::pair<int, const char*> cases[] = {
      {404, "404 Not Found"},
      {204, "204 No Content"},
      {206, "206 Partial Content"},
      {500, "500 Internal Server Error"},
  };
  for (const auto& [status, statusLine] : cases) {
    SCOPED_TRACE(statusLine);
    // Removed between rows, so that the file found below was made by this row's run.
    fs::remove(dir_ / kTemporary);
    ArchiveReply reply;
    reply.status = status;
    // 404: the path is simply not served.
    if (status != 404) site_.serve(DownloadSite::archivePath("12345", "2.3"), reply);
    support::Captured result = download();
    EXPECT_EQ(result.exitStatus, 1);
    // Stdout gets two warnings, the yellow one about the archive and then the general one. The
    // status line goes to stderr.
    EXPECT_EQ(withoutHeaderTimes(result.out),
              kStart +
                  warning(console::wrapColor("Не удалось получить архив docker-контейнера",
                                             console::kYellow),
                          "container/download.cc") +
                  generalFailureWarning("container/download.cc"))
        << support::escaped(result.out);
    EXPECT_EQ(normalisedLog(result.err),
              std::string("<time> \x1b[33mПроизошла ошибка при получении файла. Код ошибки: ") +
                  statusLine + "\x1b[39m\n")
        << support::escaped(result.err);
    EXPECT_TRUE(fs::exists(dir_ / kTemporary));
    EXPECT_EQ(fs::file_size(dir_ / kTemporary), 0u);
    EXPECT_FALSE(fs::exists(dir_ / kArchive));
  }
}

// The refusal comes back as a value with the site's status line; the warning
// and the failure are the caller's to print.
TEST_F(DownloadTest, RefusalIsAValueWithTheStatusLine) {
  // Calls downloadFile directly, so the start line that downloadArchive prints is absent and any
  // other text in the output would be a fault of this layer.
  support::Captured result = support::runCaptured([&] {
    if (chdir(dir_.c_str()) != 0) _exit(99);
    DownloadResult downloaded = downloadFile(kArchive, archiveUrl());
    // get_if gives null when the result holds another alternative, so the child can report that
    // case as text.
    const Refused* refused = std::get_if<Refused>(&downloaded);
    console::writePlain(refused != nullptr ? "refused: " + refused->statusLine : "not refused");
  });
  EXPECT_EQ(result.out, "refused: 404 Not Found") << support::escaped(result.out);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(dir_ / kArchive));
}

// The archive name is touched only once the body is complete: a transfer cut at 100000 of 200000
// bytes leaves the earlier archive as it was and the partial bytes under the temporary name.
TEST_F(DownloadTest, BodyCutMidwayKeepsTheEarlierArchive) {
  struct Case {
    const char* name;
    bool chunked;
  };
  // The end of a body is known either from a length announced up front or from a closing chunk. A
  // cut shows differently in the two forms, and both must count as a failure.
  for (const Case& c : {Case{"announced length", false}, Case{"chunked", true}}) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / kArchive) << "the archive of an earlier run";
    ArchiveReply cut;
    cut.size = 200000;
    cut.cutAfter = 100000;
    cut.chunked = c.chunked;
    site_.serve(DownloadSite::archivePath("12345", "2.3"), cut);

    support::Captured result = download();
    EXPECT_EQ(result.exitStatus, 1);
    // The warning follows the last redraw directly; the line end that closes the progress line
    // belongs to a complete body.
    const std::string tail = progress("100 kB") + generalFailureWarning("container/download.cc");
    ASSERT_GE(result.out.size(), tail.size()) << support::escaped(result.out);
    EXPECT_EQ(
        withoutHeaderTimes(result.out).substr(withoutHeaderTimes(result.out).size() - tail.size()),
        tail)
        << support::escaped(result.out);
    EXPECT_EQ(result.out.find(kDone), std::string::npos);
    // rfind from position 0 tests for a prefix. What follows the URL is the transport's own
    // wording and is left open.
    EXPECT_EQ(normalisedLog(result.err).rfind("<time> Get \"" + archiveUrl() + "\": ", 0), 0u)
        << support::escaped(result.err);
    std::string why;
    EXPECT_TRUE(standin::fileHoldsArchive(dir_ / kTemporary, 100000, &why)) << why;
    EXPECT_EQ(readFile(dir_ / kArchive), "the archive of an earlier run");

    // A complete download then replaces the earlier archive.
    site_.serveArchive("12345", "2.3", 200000);
    // Starts with the 100000 partial bytes still under the temporary name. They must be replaced,
    // not appended to, for the 200000-byte check to hold.
    result = download();
    EXPECT_EQ(result.exitStatus, 0) << support::escaped(result.err);
    EXPECT_TRUE(standin::fileHoldsArchive(dir_ / kArchive, 200000, &why)) << why;
    EXPECT_FALSE(fs::exists(dir_ / kTemporary));
  }
}

// A directory under the temporary name cannot be unlinked, and that step comes before the request,
// so the site sees no traffic and the directory stays.
TEST_F(DownloadTest, TemporaryFileThatCannotBeCreated) {
  site_.serveArchive("12345", "2.3", 5);
  fs::create_directory(dir_ / kTemporary);
  support::Captured result = download();
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(withoutHeaderTimes(result.out), kStart + generalFailureWarning("container/download.cc"))
      << support::escaped(result.out);
  EXPECT_EQ(normalisedLog(result.err), "<time> unlink " + kTemporary + ": Is a directory\n");
  EXPECT_TRUE(fs::is_directory(dir_ / kTemporary));
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / kArchive));
}

// The installer runs as root, often in a shared directory with the sticky bit
// (/tmp). Whatever another user put under the temporary name, the archive
// arrives in a new file of the installer's own, which nobody else can write
// before docker loads it, and what stood there, or what it leads to, is not
// touched; the console shows a run like any other.
TEST_F(DownloadTest, InASharedDirectoryTheArchiveIsANewFileOfItsOwn) {
  // World-writable with the sticky bit, the same mode as /tmp.
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  const fs::path target = dir_ / "target";
  const fs::path temporary = dir_ / kTemporary;
  site_.serveArchive("12345", "2.3", 5);
  for (const support::Planted& c : support::plantedFiles()) {
    SCOPED_TRACE(c.name);
    // The archive of the previous round has to go, or the checks below could pass on the old file.
    fs::remove(dir_ / kArchive);
    support::writeLinkTarget(target);
    // Puts this round's file or link under the temporary name; target is what a link can lead to.
    c.make(target, temporary);
    // Held open, so that its inode cannot pass to the archive.
    const int before = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 0);
    struct stat beforeInfo {};
    ASSERT_EQ(fstat(before, &beforeInfo), 0);

    expectFiveByteArchiveDownloaded(download());
    struct stat archive {};
    ASSERT_EQ(lstat((dir_ / kArchive).c_str(), &archive), 0);
    EXPECT_TRUE(S_ISREG(archive.st_mode));
    EXPECT_EQ(archive.st_uid, geteuid());
    // One link means that no second name leads to the same file.
    EXPECT_EQ(archive.st_nlink, 1u);
    // A different inode shows that the planted file was replaced and not opened and written over.
    EXPECT_NE(archive.st_ino, beforeInfo.st_ino);

    // What stood there, and the file it led to, hold what they held.
    struct stat afterInfo {};
    // Asked through the descriptor, because the temporary name no longer leads to the planted file
    // after the download.
    ASSERT_EQ(fstat(before, &afterInfo), 0);
    EXPECT_EQ(afterInfo.st_mode, beforeInfo.st_mode);
    EXPECT_EQ(afterInfo.st_uid, beforeInfo.st_uid);
    EXPECT_EQ(afterInfo.st_size, static_cast<off_t>(support::kPlantedText.size()));
    // Zero-filled, so that the text read into it ends as a C string; the planted text has to be
    // shorter than 64 bytes.
    char held[64] = {};
    EXPECT_EQ(pread(before, held, sizeof held, 0),
              static_cast<ssize_t>(support::kPlantedText.size()));
    EXPECT_EQ(std::string(held), support::kPlantedText);
    ::close(before);
    EXPECT_EQ(readFile(target), support::kPlantedText);
    // The target keeps mode 0644, so no change of mode went through a link either.
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
  }
}

// A file cannot be renamed onto a directory. The failure comes after the full body, so the
// progress line is closed, the "done" line is missing, and the complete archive stays under its
// temporary name.
TEST_F(DownloadTest, RenameThatFails) {
  site_.serveArchive("12345", "2.3", 5);
  fs::create_directory(dir_ / kArchive);
  support::Captured result = download();
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(withoutHeaderTimes(result.out),
            kStart + progress("5 B") + "\n" + generalFailureWarning("container/download.cc"))
      << support::escaped(result.out);
  EXPECT_EQ(normalisedLog(result.err),
            "<time> rename " + kTemporary + " " + kArchive + ": Is a directory\n");
  std::string why;
  EXPECT_TRUE(standin::fileHoldsArchive(dir_ / kTemporary, 5, &why)) << why;
}

TEST_F(DownloadTest, WriteThatFails) {
  site_.serveArchive("12345", "2.3", 200000);
  support::Captured result = download("F12345", "2.3", [] {
    // Going over the file size limit raises SIGXFSZ, which kills the process by default. Ignored,
    // it lets write fail with "File too large", and that is the path under test.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{50000, 50000};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(normalisedLog(result.err), "<time> write " + kTemporary + ": File too large\n");
  const std::string tail = generalFailureWarning("container/download.cc");
  EXPECT_EQ(
      withoutHeaderTimes(result.out).substr(withoutHeaderTimes(result.out).size() - tail.size()),
      tail);
  std::string why;
  // The write that crosses the limit is cut short at it and the next one fails, so exactly 50000
  // bytes are kept.
  EXPECT_TRUE(standin::fileHoldsArchive(dir_ / kTemporary, 50000, &why)) << why;
  EXPECT_FALSE(fs::exists(dir_ / kArchive));
}

// A request that cannot be made (here: nothing listens) ends the run with the
// general failure message and the transport error naming the URL, and leaves
// the temporary file empty.
TEST_F(DownloadTest, RequestThatFailsLeavesAnEmptyTemporaryFile) {
  // Frees the port, so that the connection itself is refused and no status line arrives.
  service_.stop();
  support::Captured result = download();
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(withoutHeaderTimes(result.out), kStart + generalFailureWarning("container/download.cc"))
      << support::escaped(result.out);
  EXPECT_EQ(normalisedLog(result.err).rfind("<time> Get \"" + archiveUrl() + "\": ", 0), 0u)
      << support::escaped(result.err);
  EXPECT_EQ(fs::file_size(dir_ / kTemporary), 0u);
  EXPECT_FALSE(fs::exists(dir_ / kArchive));
}

TEST_F(DownloadTest, SlowBodyIsCountedAsItArrives) {
  ArchiveReply slow;
  slow.size = 10000;
  // Ten pieces of 1000 bytes with pauses between them, so the total should pass through each
  // thousand.
  slow.pieceSize = 1000;
  slow.pause = std::chrono::milliseconds(30);
  site_.serve(DownloadSite::archivePath("12345", "2.3"), slow);
  support::Captured result = download();
  ASSERT_EQ(result.exitStatus, 0) << support::escaped(result.err);
  // Pieces that arrive apart are drawn apart.
  for (const char* size : {"1.0 kB", "5.0 kB", "9.0 kB"}) {
    EXPECT_NE(result.out.find(progress(size)), std::string::npos) << size;
  }
  EXPECT_NE(result.out.find(progress("10 kB") + "\n" + kDone), std::string::npos);
  std::string why;
  EXPECT_TRUE(standin::fileHoldsArchive(dir_ / kArchive, 10000, &why)) << why;
}

// The version becomes part of a file name, so a slash in it would lead the path out of the
// directory. It is refused after the start line and before a request is made.
TEST_F(DownloadTest, VersionThatWouldLeaveTheWorkingDirectory) {
  support::Captured result = download("F12345", "/../../x");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(withoutHeaderTimes(result.out),
            kStart + generalFailureWarning("container/download.cc"));
  EXPECT_EQ(normalisedLog(result.err),
            "<time> the version \"/../../x\" cannot name a file: it holds \"/\" or a NUL byte\n");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(DownloadTest, FileModeFollowsTheUmask) {
  site_.serveArchive("12345", "2.3", 5);
  // Under 022 the archive has to come out as 0644. A private mode such as the 0600 that mkstemp
  // gives would fail here.
  support::Captured result = download("F12345", "2.3", [] { umask(022); });
  ASSERT_EQ(result.exitStatus, 0);
  EXPECT_EQ(fs::status(dir_ / kArchive).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// Peak memory of a child that downloads an archive of `size` bytes, in KiB.
long peakMemoryKiB(const fs::path& dir, std::uint64_t size, DownloadSite& site) {
  site.serveArchive("12345", "2.3", size);
  // Two processes deep: the inner child downloads and the outer one reads the usage of its
  // finished children. That figure is the maximum over all children waited for, so each
  // measurement gets a new outer process; otherwise the second call could report the peak of the
  // first.
  support::Captured result = support::runCaptured([&] {
    pid_t pid = fork();
    if (pid == 0) {
      // The progress text of a 1 GiB body is discarded, so that it does not mix with the two
      // numbers captured from the outer child.
      int null = open("/dev/null", O_WRONLY);
      if (chdir(dir.c_str()) != 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(99);
      (void)console::orFail(downloadArchive("F12345", "2.3"));
      // _exit leaves out the exit handlers and the stdio buffers inherited from the parent.
      _exit(0);
    }
    // Must come before getrusage, which counts only children that have been waited for.
    const support::Ended ended = support::waitChild(pid);
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    console::writePlain(std::to_string(ended.exitStatus) + " " + std::to_string(usage.ru_maxrss));
  });
  // Empty output leaves both at -1, so the status check below fails.
  int status = -1;
  long peak = -1;
  std::istringstream(result.out) >> status >> peak;
  EXPECT_EQ(status, 0) << support::escaped(result.err);
  std::string why;
  EXPECT_TRUE(standin::fileHoldsArchive(dir / kArchive, size, &why)) << why;
  return peak;
}

TEST_F(DownloadTest, MemoryDoesNotGrowWithTheArchive) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory aside (AddressSanitizer's
  // quarantine holds 256 MiB) and add shadow memory, so the peak grows with the
  // bytes that passed through, not with what is held.
  GTEST_SKIP() << "peak memory is not measurable under a sanitizer";
#endif
  // 1 MiB against 1 GiB, a factor of 1024: held in memory, the larger body would exceed the
  // allowance of 2048 KiB about 500 times.
  const long small = peakMemoryKiB(dir_, 1ull << 20, site_);
  const long large = peakMemoryKiB(dir_, 1ull << 30, site_);
  RecordProperty("peak_kib_1MiB", std::to_string(small));
  RecordProperty("peak_kib_1GiB", std::to_string(large));
  std::cout << "peak memory: 1 MiB archive " << small << " KiB, 1 GiB archive " << large
            << " KiB\n";
  // Allowance for allocator noise only; an archive held in memory would add a GiB.
  EXPECT_LE(large, small + 2048);
}

}  // namespace
