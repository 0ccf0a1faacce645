// The WAV writer's checks of its target, in-process: what record may
// replace, what it must refuse before a sound is recorded, and what it keeps.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "orvanta_runner.h"
#include "wav_file.h"

namespace orvanta_test {
namespace {

class WavWriterTest : public CommandTest {
 protected:
  // Writes a short recording to `path`; the error when it cannot.
  std::string Record(const std::string& path) {
    cli::WavWriter wav;
    std::string error;
    const std::string sound = RandomBytes(800, 11);
    if (!wav.Open(path, {1, 8000, 8}, error) || !wav.Write(sound.data(), sound.size(), error) || !wav.Commit(error))
      return error.empty() ? "failed without a reason" : error;
    return "";
  }
  bool IsWavOf800Bytes(const fs::path& path) {
    cli::WavData wav;
    std::string error;
    return cli::ReadWav(path, wav, error) && wav.bytes.size() == 800;
  }
};

TEST_F(WavWriterTest, RefusesWhatIsNotARegularFileBeforeWriting) {
  fs::create_directory(Path("folder"));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", Path("sock").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("/dev/null", Path("to-null"));
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {Path("folder").string(), "a directory"},
      {Path("folder").string() + "/", "a directory"},
      {Path("fifo").string(), "a FIFO"},
      {Path("sock").string(), "a socket"},
      {"/dev/null", "a character device"},
      {Path("to-null").string(), "leads to '/dev/null', which is a character device"},
      {"", "empty"},
      {Path("missing/x.wav").string(), "No such file or directory"},
      {Path("x.wav/").string(), "names a folder"},
      {Path(std::string(256, 'n')).string(), "too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    cli::WavWriter wav;
    std::string error;
    EXPECT_FALSE(wav.Open(c.path, {1, 8000, 8}, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  close(sock);
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null is no longer a device";
  EXPECT_TRUE(Holds({"folder", "fifo", "sock", "to-null"}));
}

TEST_F(WavWriterTest, FollowsALinkAndKeepsTheTargetsPermissions) {
  WriteFile(Path("real.wav"), "old");
  fs::permissions(Path("real.wav"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink("real.wav", Path("link.wav"));
  EXPECT_EQ(Record(Path("link.wav")), "");
  EXPECT_TRUE(fs::is_symlink(Path("link.wav")));
  EXPECT_TRUE(IsWavOf800Bytes(Path("real.wav")));
  EXPECT_EQ(fs::status(Path("real.wav")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(Holds({"real.wav", "link.wav"}));
}

TEST_F(WavWriterTest, AReadOnlyFileIsKeptUnlessWeMayWriteIt) {
  WriteFile(Path("ro.wav"), "old");
  fs::permissions(Path("ro.wav"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string error = Record(Path("ro.wav"));
  if (geteuid() == 0) {
    EXPECT_EQ(error, "") << "root may write it, as it may any file";
    EXPECT_TRUE(IsWavOf800Bytes(Path("ro.wav")));
    EXPECT_EQ(fs::status(Path("ro.wav")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  } else {
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(Path("ro.wav")), "old");
  }
  EXPECT_TRUE(Holds({"ro.wav"}));
}

TEST_F(WavWriterTest, ALongestNameFitsAndNothingElseIsLeft) {
  const std::string name = std::string(251, 'n') + ".wav";  // 255, the longest a name may be
  EXPECT_EQ(Record(Path(name)), "");
  EXPECT_TRUE(IsWavOf800Bytes(Path(name)));
  EXPECT_TRUE(Holds({name}));
}

TEST_F(WavWriterTest, AnAbandonedRecordingLeavesNothing) {
  {
    cli::WavWriter wav;
    std::string error;
    ASSERT_TRUE(wav.Open(Path("x.wav"), {2, 8000, 16}, error)) << error;
    ASSERT_TRUE(wav.Write("abcd", 4, error)) << error;
  }
  EXPECT_TRUE(Holds({}));
}

}  // namespace
}  // namespace orvanta_test
