/*
 * Checks how the agent finds its container id and pod from the cgroup file, the mountinfo file and
 * the Kubernetes service host, both through the small text parsers and through sample files of
 * real runtimes. GetContainerID and GetPodInfo each take one ContainerSources and read its files
 * on their own, so each sample case checks both on the same sources. File reads are bounded, and
 * the tests check that a line crossing a bound is dropped whole and that a fifo without a writer
 * yields empty text. ContainerLogTest sends the process log to a temporary file with a fake clock,
 * and resets the process-wide log level, debug mode and stored container info after each test.
 */
#include "net/container_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/settings.h"
#include "fakes/fake_clock.h"
#include "fakes/temp_dir.h"

namespace net {
namespace {

// Ids and the pod uid that the sample files are expected to yield, compared as whole strings.
const std::string kDockerId = "3f1c2b9a8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a3928170615e4d3";
const std::string kPodContainerId =
    "9b8a7c6d5e4f30211203f4e5d6c7b8a99a8b7c6d5e4f302112034e5d6c7b8a9f";
const std::string kPodUid = "5c1e2f3a-4b5c-6d7e-8f90-a1b2c3d4e5f6";
const std::string kSandboxId = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

// An empty name must not map to the data directory itself, so it maps to a path that does not
// exist, and those cases test a missing file.
std::string Sample(std::string_view name) {
  if (name.empty()) return "/nonexistent/talvoren/sample";
  return std::string(TALVOREN_SOURCE_DIR) + "/tests/net/data/container/" + std::string(name);
}

// Fields go in the order cgroup path, mountinfo path, Kubernetes host. As the sample cases show,
// an empty host selects the path outside Kubernetes, where only mountinfo supplies the id.
ContainerSources Sources(std::string_view cgroup, std::string_view mountinfo, std::string k8sHost) {
  return {Sample(cgroup), Sample(mountinfo), std::move(k8sHost)};
}

TEST(ReadK8sContainerId, LastSegmentWithoutRuntimeDecoration) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Traced from the cases, "docker-" is tried before "containerd-". So "docker-containerd-x" loses
  // both and gives "x", while "containerd-docker-x" gives "docker-x" because the docker step has
  // already passed. A colon with text on both sides keeps the text after it, two inner colons
  // leave the segment as is, and trailing colons are dropped.
  const Case cases[] = {
      {"0::/system.slice/docker-0123abcd.scope", "0123abcd"},
      {"12:memory:/kubepods/burstable/pod1a2b/3c4d5e", "3c4d5e"},
      {"0::/kubepods.slice/cri-containerd-9f8e.scope", "9f8e"},
      {"0::/system.slice/crio-conmon-77.scope", "conmon-77"},
      // Each removal once, in its order.
      {"0::/x/containerd-docker-x", "docker-x"},
      {"0::/x/docker-containerd-x", "x"},
      {"0::/x/docker-docker-x", "docker-x"},
      {"0::/x/a.scope.scope", "a.scope"},
      {"0::/x/abc:def", "def"},
      {"0::/x/a:b:c", "a:b:c"},
      {"0::/x/abc:", "abc"},
      {"0::/x/abc:::", "abc"},
      {"0::/x/:abc", "abc"},
      {"0::/", ""},
      {"no slash at all", ""},
      {"", ""},
      // Only the first non-blank line counts; blanks and line breaks around
      // it go, other characters (a tab, a CR) stay.
      {"\n\n  \n 0::/a/first \n0::/a/second\n", "first"},
      {"0::/a/tab\t\n", "tab\t"},
      {"0::/a/cr\r\n", "cr\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    EXPECT_EQ(ReadK8sContainerId(c.text), c.want);
  }
}

TEST(GetIdFromMountInfo, SegmentHoldingTheHostNameFile) {
  struct Case {
    std::string_view line;
    std::string_view want;
  };
  // In "/a//hostname" the character just before "/hostname" is the second slash, which is skipped.
  // The search then stops at the first slash and the id is "a/". In "//hostname" no slash is left
  // to find, so the id is empty.
  const Case cases[] = {
      {"1 2 8:1 /var/lib/docker/containers/0123abcd/hostname /etc/hostname rw - ext4 /dev/sda1",
       "0123abcd"},
      {"1 2 8:1 /var/lib/docker/containers/0123abcd/resolv.conf /etc/resolv.conf rw", ""},
      {"/hostname first", ""},
      {"x/hostname", ""},
      {"/x/hostname", "x"},
      // The search for the segment's start skips the character right before
      // "/hostname", even when it is a "/".
      {"//hostname", ""},
      {"a//hostname", ""},
      {"/a//hostname", "a/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.line << '"');
    EXPECT_EQ(GetIdFromMountInfo(c.line), c.want);
  }
}

TEST(ParsePodInfo, KubeletMountLine) {
  struct Case {
    std::string_view line;
    bool parsed;
    std::string_view uid;
    std::string_view name;
  };
  // A line parses when the kubelet pods path has a "/containers/" part after it. The uid is the
  // text between "pods/" and "/containers/". The name is the next segment and is non-empty only
  // when a slash closes it.
  const Case cases[] = {
      {"1 2 3:4 /var/lib/kubelet/pods/11aa-22bb/containers/app/5f6e /dev/termination-log rw", true,
       "11aa-22bb", "app"},
      {"/var/lib/kubelet/pods/11aa-22bb/etc-hosts /etc/hosts", false, "", ""},
      {"/var/lib/docker/containers/abc/hostname", false, "", ""},
      // Parsed even when a value comes out empty.
      {"/var/lib/kubelet/pods/11aa/containers/app", true, "11aa", ""},
      {"/var/lib/kubelet/pods/containers/app/", true, "", "app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.line << '"');
    PodInfo info = ParsePodInfo(c.line);
    EXPECT_EQ(info.parsed, c.parsed);
    EXPECT_EQ(info.podUid, c.uid);
    EXPECT_EQ(info.containerName, c.name);
  }
}

// The end marker is searched only after the first start marker, so "]a[b" finds no end and gives
// empty text, as do a missing start and an empty span.
TEST(GetStringBetween, FirstStartThenFirstEndAfterIt) {
  EXPECT_EQ(getStringBetween("a[b]c[d]", "[", "]"), "b");
  EXPECT_EQ(getStringBetween("]a[b", "[", "]"), "");
  EXPECT_EQ(getStringBetween("abc", "x", "c"), "");
  EXPECT_EQ(getStringBetween("[]", "[", "]"), "");
}

// The sample files of real runtimes, under and outside Kubernetes.
TEST(ContainerIdentity, SampleFiles) {
  struct Case {
    std::string_view cgroup;
    std::string_view mountinfo;
    std::string k8sHost;
    std::string id;
    std::string podUid;
    std::string containerName;
  };
  // An empty sample name means a file that does not exist.
  const Case cases[] = {
      // Outside Kubernetes only mountinfo counts.
      {"cgroup_v2_docker", "mountinfo_docker", "", kDockerId, "", ""},
      {"cgroup_v1_docker", "mountinfo_docker", "", kDockerId, "", ""},
      {"", "mountinfo_docker", "", kDockerId, "", ""},
      {"cgroup_v2_docker", "mountinfo_host", "", "", "", ""},
      {"cgroup_v2_docker", "", "", "", "", ""},
      {"", "empty", "", "", "", ""},
      {"cgroup_v2_host", "mountinfo_crlf", "", kDockerId, "", ""},
      // Inside Kubernetes the id comes from cgroup, the pod from mountinfo.
      {"cgroup_v1_kubepods", "mountinfo_k8s_containerd", "10.96.0.1", kPodContainerId, kPodUid,
       "web-app"},
      {"cgroup_v2_containerd", "mountinfo_k8s_containerd", "10.96.0.1", kPodContainerId, kPodUid,
       "web-app"},
      {"cgroup_v2_crio", "mountinfo_k8s_containerd", "10.96.0.1", kPodContainerId, kPodUid,
       "web-app"},
      {"cgroup_v1_docker", "mountinfo_docker", "10.96.0.1", kDockerId, "", ""},
      {"cgroup_v2_docker", "mountinfo_docker", "10.96.0.1", kDockerId, "", ""},
      {"cgroup_leading_blank_lines", "", "10.96.0.1", kDockerId, "", ""},
      // Without Kubernetes the same pod files give the sandbox's host name.
      {"cgroup_v2_containerd", "mountinfo_k8s_containerd", "", kSandboxId, kPodUid, "web-app"},
      // Inside Kubernetes mountinfo is not asked for the id, even when cgroup
      // yields none.
      {"cgroup_v2_namespaced", "mountinfo_docker", "10.96.0.1", "", "", ""},
      {"empty", "mountinfo_docker", "10.96.0.1", "", "", ""},
      {"", "mountinfo_docker", "10.96.0.1", "", "", ""},
      {"cgroup_truncated", "mountinfo_truncated", "10.96.0.1", "9b8a7c6d", "5c1e", ""},
      {"cgroup_v2_host", "mountinfo_host", "10.96.0.1", "session-2", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cgroup << " + " << c.mountinfo << " k8s=" << c.k8sHost);
    ContainerSources sources = Sources(c.cgroup, c.mountinfo, c.k8sHost);
    EXPECT_EQ(GetContainerID(sources), c.id);
    // Pod info comes from mountinfo whether or not a Kubernetes host is set, as the sandbox case
    // shows.
    PodInfo pod = GetPodInfo(sources);
    EXPECT_EQ(pod.podUid, c.podUid);
    EXPECT_EQ(pod.containerName, c.containerName);
  }
}

TEST(ContainerIdentity, OverlongMountInfoLineEndsTheScan) {
  fakes::TempDir dir;
  const std::string docker =
      "1 2 8:1 /var/lib/docker/containers/" + kDockerId + "/hostname /etc/hostname rw\n";
  const std::string pod = "3 2 8:1 /var/lib/kubelet/pods/u1/containers/c1/x /dev/t rw\n";
  // A line of kMaxMountInfoLineBytes - 1 characters plus its line break is the longest one kept.
  // too_long has one character more and stops the scan, so the id and pod lines count only when
  // they come before it.
  std::string longest_kept(kMaxMountInfoLineBytes - 1, 'a');
  longest_kept.push_back('\n');
  std::string too_long(kMaxMountInfoLineBytes, 'a');
  too_long.push_back('\n');

  ContainerSources before{"", dir.Write("before", docker + pod + too_long), ""};
  EXPECT_EQ(GetContainerID(before), kDockerId);
  EXPECT_EQ(GetPodInfo(before).podUid, "u1");

  ContainerSources after{"", dir.Write("after", too_long + docker + pod), ""};
  EXPECT_EQ(GetContainerID(after), "");
  EXPECT_FALSE(GetPodInfo(after).parsed);

  ContainerSources at_limit{"", dir.Write("at_limit", longest_kept + docker + pod), ""};
  EXPECT_EQ(GetContainerID(at_limit), kDockerId);
  EXPECT_EQ(GetPodInfo(at_limit).containerName, "c1");
}

TEST(ReadTextFile, BoundedAndCutAtAWholeLine) {
  fakes::TempDir dir;
  std::string small = "0::/docker-x.scope\n";
  auto read = readTextFile(dir.Write("small", small));
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, small);

  // A line that crosses the limit is dropped whole, never shortened.
  std::string line =
      "1 2 8:1 /var/lib/docker/containers/" + kDockerId + "/hostname /etc/hostname\n";
  // With a line of L bytes and K = kMaxContainerFileBytes, the filler is K - L/2 bytes, so filler
  // plus one line is K + L/2, past the bound. The first copy of the line crosses the bound and is
  // dropped, and the text read is exactly the filler.
  std::string filler(kMaxContainerFileBytes - line.size() / 2, 'x');
  // The filler ends on a line break, so the cut can fall right after it.
  filler.back() = '\n';
  std::string path = dir.Write("huge", filler + line + line);
  read = readTextFile(path);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, filler);
  // The id lookup reads through the same bound, so the hostname lines beyond the cut are never
  // seen.
  EXPECT_EQ(GetDockerContainerId({"", path, ""}), "");

  // No line break within the limit: nothing is kept.
  read = readTextFile(dir.Write("one_line", std::string(kMaxContainerFileBytes + 10, 'y')));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "");

  // A missing path and a directory are read failures, not empty text.
  EXPECT_FALSE(readTextFile(dir.File("missing")).ok());
  EXPECT_FALSE(readTextFile(dir.path().string()).ok());  // a directory
}

TEST(ReadTextFile, FifoWithoutWriterDoesNotBlock) {
  fakes::TempDir dir;
  std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The fifo has no writer, and the read must return at once with empty text instead of waiting
  // for one.
  auto read = readTextFile(fifo);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, "");
  // With a non-empty host the cgroup fifo is the id source, and its empty text gives no id.
  EXPECT_EQ(GetContainerID({fifo, fifo, "h"}), "");
}

// Captures the agent log in a file of its own at a given log level.
class ContainerLogTest : public ::testing::Test {
 protected:
  // Sends the process log to a file of the test's own and makes the log take its time from the
  // fake clock.
  void SetUp() override {
    path_ = dir_.File("process.log");
    ASSERT_TRUE(common::OpenProcessLogFile(path_));
    common::SetLogClock(&clock_);
  }
  // The clock is detached before the file closes. Level, debug mode and stored container info go
  // back to error, off and empty, so no state leaks into the next test.
  void TearDown() override {
    common::SetLogClock(nullptr);
    common::CloseProcessLogFile();
    common::LogLevel = common::LogLevelError;
    common::DebugMode = false;
    common::SetContainerInfo("", "", "");
  }
  std::string LogText() const { return fakes::TempDir::Read(path_); }

  fakes::TempDir dir_;
  fakes::FakeClock clock_;
  std::string path_;
};

TEST_F(ContainerLogTest, RefreshStoresTheThreeValuesInCurrentSettings) {
  // The refresh both returns the identity and writes id, uid and name into common settings, so the
  // two must agree.
  ContainerInfo info = RefreshContainerInfo(
      Sources("cgroup_v2_containerd", "mountinfo_k8s_containerd", "10.96.0.1"));
  EXPECT_EQ(info.containerId, kPodContainerId);
  auto [id, uid, name] = common::GetContainerInfo();
  EXPECT_EQ(id, kPodContainerId);
  EXPECT_EQ(uid, kPodUid);
  EXPECT_EQ(name, "web-app");
  // Below log level 5 and outside debug mode nothing is logged.
  EXPECT_EQ(LogText(), "");

  // Every refresh replaces all three, also with empty values.
  RefreshContainerInfo(Sources("", "", ""));
  EXPECT_EQ(common::GetContainerInfo(), std::make_tuple("", "", ""));
}

TEST_F(ContainerLogTest, TraceLevelLogsTheCgroupFile) {
  common::LogLevel = common::LogLevelTrace;
  ContainerSources sources = Sources("cgroup_v2_docker", "mountinfo_docker", "");
  RefreshContainerInfo(sources);
  std::string log = LogText();
  // Outside Kubernetes the service host line is logged empty, yet the cgroup id line is still
  // written before the final ContainerID line.
  EXPECT_NE(log.find("[Diag] KUBERNETES_SERVICE_HOST: \n"), std::string::npos) << log;
  EXPECT_NE(log.find("[Diag] File: " + sources.cgroupPath + ", 0::/system.slice/docker-" +
                     kDockerId + ".scope\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Diag] k8sContainerId: " + kDockerId + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[Diag] ContainerID - " + kDockerId + "\n"), std::string::npos) << log;
}

TEST_F(ContainerLogTest, TraceLevelWithoutCgroupFileSaysNotFound) {
  common::LogLevel = common::LogLevelTrace;
  ContainerSources sources = Sources("", "", "10.0.0.1");
  // writeContainerLog alone is called. Without a cgroup file it logs NOT FOUND with the path and
  // no File line.
  writeContainerLog(sources);
  std::string log = LogText();
  EXPECT_NE(log.find("[Diag] KUBERNETES_SERVICE_HOST: 10.0.0.1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[Diag] NOT FOUND: " + sources.cgroupPath + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("File: "), std::string::npos) << log;
}

TEST_F(ContainerLogTest, DebugModeAloneLogsOnlyTheId) {
  // Debug mode at the default level writes the ContainerID line but none of the trace lines.
  common::DebugMode = true;
  RefreshContainerInfo(Sources("cgroup_v2_docker", "mountinfo_docker", ""));
  std::string log = LogText();
  EXPECT_NE(log.find("[Diag] ContainerID - " + kDockerId), std::string::npos) << log;
  EXPECT_EQ(log.find("KUBERNETES_SERVICE_HOST"), std::string::npos) << log;
}

}  // namespace
}  // namespace net
