/*
 * Drives UploadModuleInto and AgentModuleUpload. A request map carries a fileName of any text kind
 * and data bytes, which are stored in a target directory. A zip's first entry is also unpacked
 * beside the archive, and an upgrade_agent command naming the resulting path goes to the master's
 * first slave. Tests check the answer bytes, the files in and around the target, and the commands
 * RecordingMaster recorded. BuildZip makes real archives with libzip, including hostile ones, and
 * unzipFile is called directly to read its failure text.
 */
#include "handler/module_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "fakes/hex_bytes.h"
#include "fakes/listening_socket.h"
#include "fakes/temp_dir.h"
#include "handler/info_test_support.h"

namespace handler {
namespace {

namespace fs = std::filesystem;
using infotest::RecordingMaster;
using infotest::Request;
using ProtocolExtension::INT;
using ProtocolExtension::LONG_BYTES;
using ProtocolExtension::LONG_STRING;
using ProtocolExtension::STRING;
using ProtocolExtension::TINY_STRING;
using ProtocolExtension::TMAP;
using testutil::Hex;
using testutil::ToHex;

// The two answers, compared as hex text against ToHex of the result buffer.
const std::string kOk = Hex("01 01");
const std::string kFail = Hex("01 00");

// One archive entry for BuildZip. Without unixMode, no external attributes are set.
struct ZipEntry {
  std::string name;
  std::string data;
  std::optional<zip_uint32_t> unixMode = std::nullopt;  // type and permission bits
  bool stored = false;                                  // no compression
};

// The bytes of an archive holding `entries` in order, written by libzip.
std::string BuildZip(const fakes::TempDir& scratch, const std::vector<ZipEntry>& entries) {
  // The archive is built on disk in scratch, read back and removed, so scratch is empty again for
  // the next call.
  std::string path = scratch.File("build.zip");
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  if (archive == nullptr) return {};
  for (const ZipEntry& e : entries) {
    // With freep 0, libzip does not own the buffer, which must live until zip_close reads it. The
    // entries vector outlives the archive.
    zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
    // ZIP_FL_ENC_RAW keeps names as the given bytes, so traversal names reach the archive
    // unchanged.
    zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_RAW);
    EXPECT_GE(index, 0) << e.name << ": " << zip_strerror(archive);
    // A source that was not added stays the caller's to free.
    if (index < 0) {
      zip_source_free(source);
      continue;
    }
    // The Unix mode goes in the upper 16 bits of the external attributes, tagged as Unix.
    if (e.unixMode) {
      EXPECT_EQ(
          zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, *e.unixMode << 16),
          0);
    }
    // A stored entry keeps its bytes literal in the archive, which lets a test find and alter
    // them.
    if (e.stored) {
      EXPECT_EQ(zip_set_file_compression(archive, index, ZIP_CM_STORE, 0), 0);
    }
  }
  EXPECT_EQ(zip_close(archive), 0);
  std::string bytes = fakes::TempDir::Read(path);
  fs::remove(path);
  return bytes;
}

TMAP UploadBody(const std::string& name, const std::string& bytes) {
  TMAP body;
  body.Set("fileName", std::make_unique<STRING>(name));
  body.Set("data", std::make_unique<LONG_BYTES>(common::ByteBuffer(bytes.begin(), bytes.end())));
  return body;
}

class ModuleUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // umask 022 keeps the expected 0644 and 0755 modes predictable, and TearDown restores the
    // caller's mask.
    savedMask_ = ::umask(022);
    fs::create_directory(target_);
  }
  void TearDown() override { ::umask(savedMask_); }

  // Returns the answer as hex so it compares with kOk and kFail.
  std::string Upload(const TMAP* body, std::uint64_t maxUnpacked = kMaxUnpackedBytes) {
    auto request = Request(body);
    common::ByteBuffer result;
    UploadModuleInto(result, request, master_, target_.string(), maxUnpacked);
    return ToHex(result);
  }
  std::string UploadFile(const std::string& name, const std::string& bytes,
                         std::uint64_t maxUnpacked = kMaxUnpackedBytes) {
    TMAP body = UploadBody(name, bytes);
    return Upload(&body, maxUnpacked);
  }

  // Names in the upload directory and beside it.
  std::vector<std::string> Names(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator order is unspecified, hence the sort.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The parameter expected in the upgrade_agent command for a stored path.
  std::string Forwarded(const std::string& path) const {
    return R"({"agent_file_path":")" + path + R"("})";
  }

  fakes::TempDir root_;
  fakes::TempDir scratch_;
  // Declared after root_, so root_ is built before this path uses it.
  fs::path target_ = root_.path() / "tmp";
  RecordingMaster master_;
  mode_t savedMask_ = 0;
};

TEST_F(ModuleUploadTest, PlainModuleIsStoredAndHandedToTheFirstSlave) {
  fakes::TempDir logs;
  // The log is opened to check the install line, whose "(10 bytes)" counts the ten data bytes. The
  // result of opening is ignored.
  static_cast<void>(common::OpenProcessLogFile(logs.File("process.log")));
  std::string answer = UploadFile("module.py", "0123456789");
  common::CloseProcessLogFile();

  EXPECT_EQ(answer, kOk);
  std::string stored = (target_ / "module.py").string();
  EXPECT_EQ(fakes::TempDir::Read(stored), "0123456789");
  EXPECT_EQ(fs::status(stored).permissions(), static_cast<fs::perms>(0644));
  ASSERT_EQ(master_.Commands().size(), 1u);
  EXPECT_TRUE(master_.Commands()[0].onlyFirst);
  EXPECT_EQ(master_.Commands()[0].name, "upgrade_agent");
  EXPECT_EQ(master_.Commands()[0].param, Forwarded(stored));
  EXPECT_NE(
      fakes::TempDir::Read(logs.File("process.log")).find("[Diag] install - module.py(10 bytes)"),
      std::string::npos);
}

TEST_F(ModuleUploadTest, WithoutASlaveTheFileStaysAndTheAnswerIsFail) {
  // The only slave refuses. The command is still sent once, the file stays and the answer is
  // kFail.
  master_.slaveWritable = {false};
  EXPECT_EQ(UploadFile("module.py", "new"), kFail);
  EXPECT_EQ(fakes::TempDir::Read((target_ / "module.py").string()), "new");
  EXPECT_EQ(master_.Commands().size(), 1u);
}

TEST_F(ModuleUploadTest, AnyTextKindNamesTheModule) {
  TMAP body = UploadBody("module.py", "x");
  // Set replaces the name in the same body, so the two uploads store two files.
  body.Set("fileName", std::make_unique<LONG_STRING>("long.py"));
  EXPECT_EQ(Upload(&body), kOk);
  body.Set("fileName", std::make_unique<TINY_STRING>("tiny.py"));
  EXPECT_EQ(Upload(&body), kOk);
  EXPECT_EQ(Names(target_), (std::vector<std::string>{"long.py", "tiny.py"}));
}

// Malformed requests and names that are not plain are refused before
// anything is written or forwarded.
TEST_F(ModuleUploadTest, MalformedRequestsAndTraversalNamesAreRefused) {
  std::vector<std::pair<std::string, TMAP>> bodies;
  // Covers traversal, absolute, empty and dot names, a newline, and an embedded NUL built with an
  // explicit length of 3.
  for (const std::string& name :
       {std::string("../x"), std::string("/abs"), std::string("a/b"), std::string(".."),
        std::string("."), std::string(""), std::string("x\n"), std::string("x\0y", 3),
        (root_.path() / "x").string()}) {
    bodies.emplace_back("name " + name, UploadBody(name, "data"));
  }
  TMAP noData;
  noData.Set("fileName", std::make_unique<STRING>("module.py"));
  bodies.emplace_back("no data", std::move(noData));
  TMAP dataAsText = UploadBody("module.py", "");
  dataAsText.Set("data", std::make_unique<STRING>("bytes"));
  bodies.emplace_back("data as text", std::move(dataAsText));
  TMAP nameAsInt = UploadBody("module.py", "data");
  nameAsInt.Set("fileName", std::make_unique<INT>(5));
  bodies.emplace_back("name as number", std::move(nameAsInt));
  TMAP nullName = UploadBody("module.py", "data");
  // A key that is present with a null value.
  nullName.Set("fileName", nullptr);
  bodies.emplace_back("null name", std::move(nullName));

  for (const auto& [label, body] : bodies) {
    SCOPED_TRACE(label);
    EXPECT_EQ(Upload(&body), kFail);
  }
  EXPECT_EQ(Upload(nullptr), kFail);
  EXPECT_TRUE(master_.Commands().empty());
  EXPECT_TRUE(Names(target_).empty());
  // Nothing lands in the target, and root_ still holds only tmp, so no name escaped the directory.
  EXPECT_EQ(Names(root_.path()), (std::vector<std::string>{"tmp"}));
}

// A link planted at the target is removed, not written through; the file it
// pointed to keeps its bytes.
TEST_F(ModuleUploadTest, LinkAtTheTargetIsReplacedNotFollowed) {
  std::string victim = root_.Write("victim", "keep");
  fs::create_symlink(victim, target_ / "module.py");
  // A dangling link: writing through it would create created-through-link outside the directory.
  fs::create_symlink(root_.File("created-through-link"), target_ / "dangling.py");

  EXPECT_EQ(UploadFile("module.py", "new"), kOk);
  EXPECT_EQ(UploadFile("dangling.py", "new"), kOk);

  EXPECT_EQ(fakes::TempDir::Read(victim), "keep");
  EXPECT_FALSE(fs::exists(root_.File("created-through-link")));
  for (const char* name : {"module.py", "dangling.py"}) {
    fs::path path = target_ / name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << name;
    EXPECT_EQ(fakes::TempDir::Read(path.string()), "new") << name;
  }
}

TEST_F(ModuleUploadTest, SomethingThatCannotBeRemovedAnswersFail) {
  // A non-empty directory stands at the target, so it cannot be removed.
  fs::create_directories(target_ / "module.py" / "inside");
  EXPECT_EQ(UploadFile("module.py", "new"), kFail);
  EXPECT_TRUE(fs::is_directory(target_ / "module.py" / "inside"));
  EXPECT_TRUE(master_.Commands().empty());
}

// The module directory is /tmp: what stands at the target is replaced only
// when it is the master's own regular file or symbolic link. Another
// program's socket or FIFO, a directory, or a file of another user stays, and
// the answer is BYTE 0 with a log line; nothing is handed to a slave.
TEST_F(ModuleUploadTest, OnlyTheMastersOwnFileOrLinkIsReplaced) {
  // The two ownership cases need chown, which only root may do, so they are skipped otherwise.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    bool needsRoot = false;
  };
  // Keeps each listener open while the upload runs. It is cleared after each round.
  std::vector<std::unique_ptr<fakes::ListeningSocket>> sockets;
  const Case cases[] = {
      {"listening socket",
       [&](const fs::path& p) {
         sockets.push_back(std::make_unique<fakes::ListeningSocket>(p.string()));
         ASSERT_TRUE(sockets.back()->listening());
       }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
      {"empty directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"another user's file",
       [](const fs::path& p) {
         std::ofstream(p) << "theirs";
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       true},
      {"another user's link",
       [this](const fs::path& p) {
         fs::create_symlink(root_.File("victim"), p);
         ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
       },
       true},
  };
  fakes::TempDir logs;
  static_cast<void>(common::OpenProcessLogFile(logs.File("process.log")));
  for (const Case& c : cases) {
    if (c.needsRoot && !root) continue;
    // Each object is planted both at the direct upload target and at the name an archive entry
    // unpacks to.
    for (const char* target : {"module.py", "agent.whl"}) {
      SCOPED_TRACE(std::string(c.what) + " at " + target);
      const fs::path path = target_ / target;
      c.plant(path);
      struct stat before {};
      // The same inode and mode after the upload show that the object was neither replaced nor
      // changed.
      ASSERT_EQ(::lstat(path.c_str(), &before), 0);
      if (std::string_view(target) == "module.py") {
        EXPECT_EQ(UploadFile("module.py", "new"), kFail);
      } else {
        EXPECT_EQ(UploadFile("pkg.zip", BuildZip(scratch_, {{"agent.whl", "w", 0100644}})), kFail);
      }
      struct stat after {};
      ASSERT_EQ(::lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_NE(fakes::TempDir::Read(logs.File("process.log"))
                    .find("[Diag] AgentModuleUpload - cannot replace " + path.string() + ": "),
                std::string::npos);
      sockets.clear();
      // Clears the slot for the next planting.
      fs::remove(path);
    }
  }
  common::CloseProcessLogFile();
  EXPECT_TRUE(master_.Commands().empty());
  // The planted link to victim was never written through, so victim was never created.
  EXPECT_FALSE(fs::exists(root_.File("victim")));
}

TEST_F(ModuleUploadTest, ArchiveFirstEntryIsUnpackedAndHandedOver) {
  std::string zip = BuildZip(
      scratch_, {{"agent.whl", "wheel bytes", 0100644}, {"second.txt", "ignored", std::nullopt}});
  EXPECT_EQ(UploadFile("pkg.zip", zip), kOk);
  EXPECT_EQ(Names(target_), (std::vector<std::string>{"agent.whl", "pkg.zip"}));
  EXPECT_EQ(fakes::TempDir::Read((target_ / "agent.whl").string()), "wheel bytes");
  EXPECT_EQ(fakes::TempDir::Read((target_ / "pkg.zip").string()), zip);
  ASSERT_EQ(master_.Commands().size(), 1u);
  EXPECT_EQ(master_.Commands()[0].param, Forwarded((target_ / "agent.whl").string()));
}

// The entry's permission bits are kept, without set-id or sticky bits.
TEST_F(ModuleUploadTest, UnpackedFileTakesTheEntryPermissions) {
  struct Case {
    zip_uint32_t mode;
    unsigned perms;
  };
  // 0104755 loses only setuid. 0107777 expects 0755, which matches 0777 under the fixture's 022
  // umask.
  const Case cases[] = {{0100600, 0600}, {0104755, 0755}, {0107777, 0755}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode);
    std::string zip = BuildZip(scratch_, {{"agent.whl", "w", c.mode}});
    EXPECT_EQ(UploadFile("pkg.zip", zip), kOk);
    EXPECT_EQ(static_cast<unsigned>(fs::status(target_ / "agent.whl").permissions()), c.perms);
  }
}

TEST_F(ModuleUploadTest, LinkAtTheUnpackTargetIsReplacedNotFollowed) {
  std::string victim = root_.Write("victim", "keep");
  fs::create_symlink(victim, target_ / "agent.whl");
  std::string zip = BuildZip(scratch_, {{"agent.whl", "wheel", 0100644}});
  EXPECT_EQ(UploadFile("pkg.zip", zip), kOk);
  EXPECT_EQ(fakes::TempDir::Read(victim), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target_ / "agent.whl")));
  EXPECT_EQ(fakes::TempDir::Read((target_ / "agent.whl").string()), "wheel");
}

// Hostile archives: nothing is unpacked, inside the directory or outside
// it, and nothing is handed to a slave; the uploaded archive stays.
TEST_F(ModuleUploadTest, HostileArchivesAreRefused) {
  // Stored uncompressed, so the text sits literally in the archive. Changing its first byte to 'C'
  // makes the entry fail its checksum on read.
  std::string corrupt = BuildZip(scratch_, {{"agent.whl", "checksummed bytes", 0100644, true}});
  std::size_t at = corrupt.find("checksummed");
  ASSERT_NE(at, std::string::npos);
  corrupt[at] = 'C';

  struct Case {
    std::string label;
    std::string zip;
    std::string reason;  // a part of unzipFile's failure text
    std::uint64_t maxUnpacked = kMaxUnpackedBytes;
  };
  const Case cases[] = {
      {"directory part", BuildZip(scratch_, {{"dir/agent.whl", "w"}}), "not a plain file name"},
      {"parent", BuildZip(scratch_, {{"../x", "w"}}), "not a plain file name"},
      {"absolute", BuildZip(scratch_, {{root_.File("abs"), "w"}}), "not a plain file name"},
      {"dot dot", BuildZip(scratch_, {{"..", "w"}}), "not a plain file name"},
      {"directory entry", BuildZip(scratch_, {{"dir/", ""}}), "not a plain file name"},
      {"link entry", BuildZip(scratch_, {{"agent.whl", root_.File("victim"), 0120777}}),
       "not a regular file"},
      {"fifo entry", BuildZip(scratch_, {{"agent.whl", "", 0010644}}), "not a regular file"},
      {"oversized entry", BuildZip(scratch_, {{"agent.whl", std::string(2 << 20, 'z')}}),
       "more than 1048576 bytes", 1 << 20},
      {"checksum mismatch", corrupt, "read entry"},
      {"not an archive", "PK\x03\x04 not really a zip", "open archive"},
      {"no entry", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "archive is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(UploadFile("pkg.zip", c.zip, c.maxUnpacked), kFail);
    // Only the uploaded archive remains, and each case overwrites the same pkg.zip.
    EXPECT_EQ(Names(target_), std::vector<std::string>{"pkg.zip"});
    // unzipFile is run on the archive left behind to read why the upload failed.
    auto unpacked = unzipFile(target_.string(), "pkg.zip", c.maxUnpacked);
    ASSERT_FALSE(unpacked.ok());
    EXPECT_NE(unpacked.message().find(c.reason), std::string::npos) << unpacked.message();
  }
  EXPECT_TRUE(master_.Commands().empty());
  EXPECT_EQ(Names(root_.path()), (std::vector<std::string>{"tmp"}));
}

TEST_F(ModuleUploadTest, EntryUpToTheBoundIsUnpacked) {
  std::string zip = BuildZip(scratch_, {{"agent.whl", std::string(1 << 20, 'z')}});
  // An entry of exactly 1 << 20 bytes passes a bound of 1 << 20, so the bound is inclusive.
  EXPECT_EQ(UploadFile("pkg.zip", zip, 1 << 20), kOk);
  EXPECT_EQ(fs::file_size(target_ / "agent.whl"), 1u << 20);
}

// The handler itself stores into /tmp.
TEST(AgentModuleUpload, StoresIntoTmp) {
  // The process id keeps the name apart from other runs sharing /tmp. The file is removed at the
  // end.
  std::string name = "talvoren-upload-test-" + std::to_string(::getpid()) + ".py";
  TMAP body = UploadBody(name, "x");
  auto request = Request(&body);
  RecordingMaster master;
  common::ByteBuffer result;
  EXPECT_EQ(AgentModuleUpload(result, request, master), Answer::Reply);
  EXPECT_EQ(ToHex(result), kOk);
  std::string path = "/tmp/" + name;
  EXPECT_EQ(fakes::TempDir::Read(path), "x");
  fs::remove(path);
}

}  // namespace
}  // namespace handler
