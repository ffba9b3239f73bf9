// Loads arbitrary bytes as a configuration file, maps both sections onto the
// configuration record, edits and saves it. Lines must never hold a line end.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "AppConfig/config.h"
#include "common/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An anonymous in-memory file gives the loader a real path to open and Save something to write
  // back to, without touching the disk.
  int fd = ::memfd_create("ini", 0);
  if (fd < 0) return 0;
  const char* p = reinterpret_cast<const char*>(data);
  for (std::size_t left = size; left > 0;) {
    // write may take fewer bytes than asked, so the loop resends the remainder; an error stops it
    // and leaves a shorter file.
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The descriptor is opened again by path through procfs, the same way a file on disk would be.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto loaded = common::LoadINIFile(path);
  if (loaded.ok()) {
    for (const std::string& line : (*loaded)->Lines()) {
      // Any CR or LF left inside a returned line aborts the run.
      if (line.find_first_of("\r\n") != std::string::npos) std::abort();
    }
    // Records of both kinds are filled from the one loaded file so that MergeFrom works on each
    // section's values.
    AppConfig::Config local = AppConfig::NewConfigFile(common::ConfigFileTypeLocal);
    AppConfig::Config server = AppConfig::NewConfigFile(common::ConfigFileTypeServer);
    (*loaded)->MapTo<AppConfig::Config>("TALVOREN", local, AppConfig::ConfigFields());
    (*loaded)->MapTo<AppConfig::Config>("SERVER", server, AppConfig::ConfigFields());
    local.MergeFrom(server, **loaded, "SERVER");
    (void)(*loaded)->GetValue("SERVER", "auto_assigned_id");
    (*loaded)->DeleteKey("SERVER", "auto_assigned_id");
    (*loaded)->NewKey("SERVER", "auto_assigned_id", std::int16_t{12});
    (*loaded)->Save();
  }
  ::close(fd);
  // The memfd is closed on every path that created it.
  return 0;
}
