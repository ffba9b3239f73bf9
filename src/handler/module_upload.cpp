/*
 * Stores an uploaded agent module in a directory and hands it to a slave. UploadModuleInto checks
 * the request's "data" and plain "fileName", clears the target through ClearTarget, creates it and
 * writes the bytes. A ".zip" name is then unpacked by unzipFile, which takes only the archive's
 * first entry through the same clear-and-create path and CopyEntry's size limit. doInstall sends
 * the final path to a slave as "upgrade_agent". libzip is reached through a loaded ZipLibrary
 * table.
 */
#include "handler/module_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "ProtocolExtension/typed_value.h"
#include "common/log.h"
#include "handler/safe_files.h"
#include "handler/zip_library.h"

namespace handler {

namespace {

using ProtocolExtension::InputPacketData;

// Deleter that discards an archive on every return path. In unzipFile `archive` is declared after
// `zip`, so it is destroyed first, while the table it points to still exists.
struct ZipDiscard {
  const ZipLibrary* zip;
  void operator()(zip_t* archive) const { zip->discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

// AT_SYMLINK_NOFOLLOW makes a dangling link count as present. Any fstatat failure, such as a
// denied search, counts as absent.
bool ExistsAt(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The permission bits to create an entry's file with, or a failure for an
// entry that is not a plain file (a link, a directory, a device).
common::StatusOr<mode_t> EntryMode(const ZipLibrary& z, zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (z.file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
    return common::Status::Errorf("entry attributes: {}", z.strerror(archive));
  }
  if (opsys == ZIP_OPSYS_UNIX) {
    // The Unix mode sits in the high 16 bits. Attributes 0100755 << 16 give mode 0100755, a
    // regular file, stored as 0755. A mode with no type bits is accepted as it is.
    auto mode = static_cast<mode_t>(attributes >> 16);
    if ((mode & S_IFMT) != 0 && !S_ISREG(mode)) {
      return common::Status::Errorf("entry is not a regular file (mode {:o})", mode);
    }
    // Set-id and sticky bits are not taken from an uploaded archive.
    return static_cast<mode_t>(mode & 0777);
  }
  // Any other system is read as DOS attribute bits: read-only gives 0444, otherwise 0666.
  constexpr zip_uint32_t kDosReadOnly = 0x01;
  constexpr zip_uint32_t kDosDirectory = 0x10;
  if ((attributes & kDosDirectory) != 0) return common::Status::Error("entry is a directory");
  return static_cast<mode_t>((attributes & kDosReadOnly) != 0 ? 0444 : 0666);
}

// Copies the open entry into `fd`, reading until libzip reports the end so
// that it checks the entry's CRC, and counting the bytes actually read.
common::Status CopyEntry(const ZipLibrary& z, zip_file_t* entry, int fd, std::uint64_t maxBytes) {
  std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[64 * 1024]);
  std::uint64_t total = 0;
  while (true) {
    zip_int64_t n = z.fread(entry, chunk.get(), 64 * 1024);
    if (n < 0) return common::Status::Errorf("read entry: {}", z.file_strerror(entry));
    if (n == 0) return common::Status::Ok();
    total += static_cast<std::uint64_t>(n);
    // The limit is checked before a chunk is written, so the file never exceeds maxBytes. With a
    // limit of 100 and chunks of 64 and 64, the second chunk fails and only 64 bytes were written;
    // unzipFile then removes the file.
    if (total > maxBytes) {
      return common::Status::Errorf("entry unpacks to more than {} bytes", maxBytes);
    }
    common::Status written = WriteAll(fd, {chunk.get(), static_cast<std::size_t>(n)});
    if (!written.ok()) return written;
  }
}

// Clears the plain name `name` of `directory` (open as `dirFd`) for a new
// file: what stands there goes only when it is the master's own; a refusal
// is logged. Fails when something is still there.
common::Status ClearTarget(int dirFd, const std::string& directory, const std::string& name) {
  common::Status removed = RemoveOwnFileAt(dirFd, name);
  if (!removed.ok()) {
    common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo,
                          "AgentModuleUpload - cannot replace {}: {}",
                          ForLog(JoinPath(directory, name)), removed.message());
    return removed;
  }
  // Success of the removal alone is not taken as proof that the name is free, so the name is
  // looked up again.
  if (ExistsAt(dirFd, name)) return common::Status::Errorf("{} is still there", ForLog(name));
  return common::Status::Ok();
}

// Clears the plain name `name` and creates it anew.
common::StatusOr<platform::UniqueFd> ReplaceAt(int dirFd, const std::string& directory,
                                               const std::string& name, mode_t mode) {
  common::Status cleared = ClearTarget(dirFd, directory, name);
  if (!cleared.ok()) return cleared;
  return CreateExclusiveAt(dirFd, name, mode);
}

}  // namespace

common::StatusOr<std::string> unzipFile(const std::string& directory,
                                        const std::string& archiveName,
                                        std::uint64_t maxUnpackedBytes) {
  // The archive is opened by name relative to the directory's descriptor, so the name is resolved
  // inside that directory.
  auto dir = OpenDirectory(directory);
  if (!dir.ok()) return dir.status();
  auto archiveFd = OpenRegularFileAt(dir->get(), archiveName);
  if (!archiveFd.ok()) return archiveFd.status();
  auto zip = LoadZipLibrary();
  if (!zip.ok()) return zip.status();
  const ZipLibrary& z = **zip;
  int error = 0;
  ZipArchive archive(z.fdopen(archiveFd->get(), ZIP_RDONLY, &error), ZipDiscard{&z});
  if (!archive) {
    zip_error_t ze;
    z.error_init_with_code(&ze, error);
    common::Status failed = common::Status::Errorf("open archive: {}", z.error_strerror(&ze));
    z.error_fini(&ze);
    return failed;
  }
  // Once zip_fdopen succeeds, libzip closes the descriptor when the archive is discarded.
  // Releasing it here avoids a second close. On failure the UniqueFd still closes it.
  archiveFd->release();  // the archive owns it now

  // Only entry 0 is used; any further entries are ignored. A count of zero, or -1 on error, is
  // refused.
  if (z.get_num_entries(archive.get(), 0) <= 0) return common::Status::Error("archive is empty");
  const char* rawName = z.get_name(archive.get(), 0, ZIP_FL_ENC_RAW);
  if (rawName == nullptr) return common::Status::Error("entry without a name");
  std::string name = rawName;
  if (!IsPlainFileName(name)) {
    return common::Status::Errorf("entry name is not a plain file name: {}", ForLog(name));
  }
  auto mode = EntryMode(z, archive.get(), 0);
  if (!mode.ok()) return mode.status();

  zip_file_t* entry = z.fopen_index(archive.get(), 0, 0);
  if (entry == nullptr) {
    return common::Status::Errorf("open entry: {}", z.strerror(archive.get()));
  }
  common::Status copied = common::Status::Ok();
  bool created = false;
  {
    auto target = ReplaceAt(dir->get(), directory, name, *mode);
    if (target.ok()) {
      created = true;
      copied = CopyEntry(z, entry, target->get(), maxUnpackedBytes);
    } else {
      copied = target.status();
    }
  }
  // Closing the entry reports a checksum mismatch. It replaces only a success, so an earlier, more
  // precise error is kept.
  int closed = z.fclose(entry);
  if (copied.ok() && closed != 0) {
    copied = common::Status::Error("close entry: checksum or read error");
  }
  if (!copied.ok()) {
    // Created by us just now: a cut or oversized file is not left behind.
    if (created) ::unlinkat(dir->get(), name.c_str(), 0);
    return copied;
  }
  // Directory "/tmp" with entry "agent.so" gives "/tmp/agent.so".
  return JoinPath(directory, name);
}

bool doInstall(const std::string& modulePath, common::IMasterAgent& master) {
  // ordered_json keeps the key order. With error_handler_t::replace, invalid UTF-8 in the path is
  // replaced instead of making dump throw.
  nlohmann::ordered_json param = {{"agent_file_path", modulePath}};
  return master.SendCommandToSlave(
      true, "upgrade_agent", param.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      std::nullopt);
}

void UploadModuleInto(common::ByteBuffer& result, const InputPacketData& request,
                      common::IMasterAgent& master, const std::string& directory,
                      std::uint64_t maxUnpackedBytes) {
  auto body = request.GetDataAsTMAP();
  if (!body.ok()) return ProtocolExtension::WriteFail(result);
  auto data = (*body)->GetLongBytes("data");
  const common::TYPE* nameValue = (*body)->Find("fileName");
  // The type is checked before GetString, so a "fileName" of any non-text type fails.
  bool nameIsText =
      nameValue != nullptr &&
      (nameValue->Type() == common::DT_TINY_STRING || nameValue->Type() == common::DT_STRING ||
       nameValue->Type() == common::DT_LONG_STRING || nameValue->Type() == common::DT_STRINGS);
  if (!data || !nameIsText) return ProtocolExtension::WriteFail(result);
  const std::string name = (*body)->GetString("fileName");
  if (!IsPlainFileName(name)) return ProtocolExtension::WriteFail(result);

  auto dir = OpenDirectory(directory);
  // This and the two failures below return without writing, so the reply carries no body instead
  // of BYTE 0.
  if (!dir.ok()) return;
  if (!ClearTarget(dir->get(), directory, name).ok()) return ProtocolExtension::WriteFail(result);
  {
    auto file = CreateExclusiveAt(dir->get(), name, 0644);
    if (!file.ok()) return;
    // A partly written module is removed so no cut file stays behind.
    if (!WriteAll(file->get(), *data).ok()) {
      ::unlinkat(dir->get(), name.c_str(), 0);
      return;
    }
  }

  std::string modulePath = JoinPath(directory, name);
  std::size_t dot = name.rfind('.');
  // Only an exact lowercase ".zip" suffix is unpacked; "m.ZIP" is installed as it is. The archive
  // stays next to the unpacked file, and modulePath becomes the unpacked file's path.
  if (dot != std::string::npos && name.substr(dot) == ".zip") {
    auto unpacked = unzipFile(directory, name, maxUnpackedBytes);
    if (!unpacked.ok()) return ProtocolExtension::WriteFail(result);
    modulePath = std::move(*unpacked);
  }

  if (!doInstall(modulePath, master)) return ProtocolExtension::WriteFail(result);
  common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "install - {}({} bytes)",
                        ForLog(name), data->size());
  ProtocolExtension::WriteOK(result);
}

Answer AgentModuleUpload(common::ByteBuffer& result, const InputPacketData& request,
                         common::IMasterAgent& master) {
  // Uses the fixed module directory and the default unpack limit.
  UploadModuleInto(result, request, master, std::string(kModuleDirectory));
  return Answer::Reply;
}

}  // namespace handler
