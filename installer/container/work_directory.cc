#include "container/work_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "console/console.h"

namespace container {

std::optional<std::string> workDirectoryHolder(const std::string& directory) {
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) return std::nullopt;
  // A lock's line: "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF"; a waiter's
  // has "->" after its number.
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    fields >> number >> kind;
    if (kind == "->") continue;
    fields >> mode >> access >> pid >> file;
    if (kind == "FLOCK" && access == "WRITE" && file == device) return pid;
  }
  return std::nullopt;
}

Status lockWorkDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};  // a directory that cannot be opened: the run's own steps say so
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};  // held until the process ends
  const int error = errno;
  ::close(fd);
  if (error != EWOULDBLOCK) return {};  // a file system without locks: nothing to hold
  const std::optional<std::string> holder = workDirectoryHolder(directory);
  const std::string by = holder ? " (процесс " + *holder + ")" : "";
  return stepFailed(Error{"working directory " + directory + " locked by another installer"},
                    "Установка остановлена, ничего не изменено: в каталоге " + directory +
                        " уже идёт другая установка" + by +
                        ".\nЧто делать: дождитесь её конца и запустите установщик снова или "
                        "запустите его из другого каталога.",
                    std::string(console::kYellow));
}

}  // namespace container
