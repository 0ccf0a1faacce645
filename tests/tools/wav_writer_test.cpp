// The WAV writer, in-process: what record may replace, what it must refuse
// before a sound is recorded, what it keeps, and the file it writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvanta_runner.h"
#include "wav_file.h"

namespace orvanta_test {
namespace {

// Drives the WAV writer through Open, Write and Commit, then judges it by what is on disk: the
// names in the test folder, the file's mode, its header bytes and the sound read back. Sound goes
// to a temporary file first, and Commit puts it under the asked name, so several tests check the
// folder at a chosen moment: after a refusal, after a writer is destroyed uncommitted, or between
// the last Write and Commit. Tests about links and permissions share one short recording helper
// and a check of its length; those about header layout, write errors and header rewrites drive the
// writer themselves.
class WavWriterTest : public CommandTest {
 protected:
  // Writes a short recording to `path`; the error when it cannot.
  std::string Record(const std::string& path) {
    cli::WavWriter wav;
    std::string error;
    const std::string sound = RandomBytes(800, 11);
    // The calls must come in this order, and the first failure skips the rest. An empty error text
    // after a failure is replaced, because callers take "" for success.
    if (!wav.Open(path, {1, 8000, 8}, error) || !wav.Write(sound.data(), sound.size(), error) || !wav.Commit(error))
      return error.empty() ? "failed without a reason" : error;
    return "";
  }
  bool IsWavOf800Bytes(const fs::path& path) {
    cli::WavData wav;
    std::string error;
    // A file still holding the text "old" fails here, so this also shows that the recording took
    // its place.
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
  // Binding creates the socket's entry in the folder; nothing has to listen on it.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink("/dev/null", Path("to-null"));
  // A reason is a fragment looked for in the error text, not the whole message. The name of 256
  // letters is one past the longest a name may be.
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
  // Closing the descriptor does not remove the socket's name, so "sock" is still expected in the
  // folder below.
  close(sock);
  struct stat st;
  // Run as root, a writer that moved its finished file over the target would replace the device
  // itself, so the node is checked afterwards.
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null is no longer a device";
  EXPECT_TRUE(Holds({"folder", "fifo", "sock", "to-null"}));
}

TEST_F(WavWriterTest, FollowsALinkAndKeepsTheTargetsPermissions) {
  WriteFile(Path("real.wav"), "old");
  // Mode 0640 differs from the usual 0644 of a new file, so permissions that were not carried over
  // would show.
  fs::permissions(Path("real.wav"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The target is relative to the link's own folder, not to the current one.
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
  // Root passes the permission check, so the outcome depends on who runs the test. For others the
  // refusal has to come from the file's own mode: replacing a file by renaming needs write
  // permission on the folder alone.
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
  // A temporary name made by adding ".part" to this one would have 260 characters and could not be
  // created.
  const std::string name = std::string(251, 'n') + ".wav";  // 255, the longest a name may be
  EXPECT_EQ(Record(Path(name)), "");
  EXPECT_TRUE(IsWavOf800Bytes(Path(name)));
  EXPECT_TRUE(Holds({name}));
}

TEST_F(WavWriterTest, AnAbandonedRecordingLeavesNothing) {
  {
    // The inner block destroys the writer without Commit before the folder is checked.
    cli::WavWriter wav;
    std::string error;
    ASSERT_TRUE(wav.Open(Path("x.wav"), {2, 8000, 16}, error)) << error;
    ASSERT_TRUE(wav.Write("abcd", 4, error)) << error;
  }
  EXPECT_TRUE(Holds({}));
}

std::uint64_t Le64At(const std::string& bytes, std::size_t at) {
  std::uint64_t v = 0;
  // Goes from the highest byte down, so E8 03 followed by six zeros gives 0x03E8, 1000. The cast
  // keeps bytes of 0x80 and above from being sign-extended. Eight bytes must exist from `at`.
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// Plain WAV while the RIFF size fits, RF64 (its JUNK chunk turned ds64) past
// it; the reader takes both. The largest size is lowered, not 4 GiB written.
TEST_F(WavWriterTest, BecomesRf64PastTheLargestRiffSize) {
  // The header takes 80 bytes and the RIFF size leaves out the first 8, hence 72 plus the padded
  // sound. With a limit of 1072, 1000 bytes just fit, 1004 give 1076, and 1001 are padded to 1002
  // and give 1074.
  const struct Case {
    const char* what;
    cli::PcmFormat format;
    std::size_t bytes;
    std::uint64_t largestRiff;
    bool rf64;
  } cases[] = {
      {"just fits", {2, 8000, 16}, 1000, 72 + 1000, false},
      {"one frame past", {2, 8000, 16}, 1004, 72 + 1000, true},
      {"odd length, padded", {1, 8000, 8}, 1001, 72 + 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sound = RandomBytes(c.bytes, 21);
    cli::WavWriter wav({.largestRiff = c.largestRiff});
    std::string error;
    // In pieces, so that the switch happens between two writes.
    ASSERT_TRUE(wav.Open(Path("x.wav"), c.format, error)) << error;
    // After 500 bytes the RIFF size would be 572, below the limit; the second piece passes it in
    // the RF64 cases.
    ASSERT_TRUE(wav.Write(sound.data(), 500, error)) << error;
    ASSERT_TRUE(wav.Write(sound.data() + 500, sound.size() - 500, error)) << error;
    ASSERT_TRUE(wav.Commit(error)) << error;
    const std::string file = ReadFile(Path("x.wav"));
    const std::size_t padded = c.bytes + c.bytes % 2;
    // Stops the test before the fixed offsets below could run past a shorter file.
    ASSERT_EQ(file.size(), 80 + padded);
    EXPECT_EQ(file.substr(0, 4), c.rf64 ? "RF64" : "RIFF");
    EXPECT_EQ(file.substr(12, 4), c.rf64 ? "ds64" : "JUNK");
    if (c.rf64) {
      // In RF64 both 32-bit sizes hold this marker, and the real ones are in the ds64 chunk.
      EXPECT_EQ(file.substr(4, 4), Le(0xFFFFFFFF, 4));
      EXPECT_EQ(file.substr(76, 4), Le(0xFFFFFFFF, 4));
      EXPECT_EQ(Le64At(file, 20), 72 + padded) << "RIFF size";
      // The data size leaves out the pad byte that the RIFF size counts: 1001 against 72 + 1002.
      EXPECT_EQ(Le64At(file, 28), c.bytes) << "data size";
      // For 1004 bytes of 16-bit stereo this is 8032 / 32, 251 frames.
      EXPECT_EQ(Le64At(file, 36), c.bytes * 8 / static_cast<std::size_t>(c.format.channels * c.format.bits))
          << "frames";
    } else {
      EXPECT_EQ(file.substr(4, 4), Le(static_cast<std::uint32_t>(72 + padded), 4));
      EXPECT_EQ(file.substr(76, 4), Le(static_cast<std::uint32_t>(c.bytes), 4));
    }
    cli::WavData back;
    ASSERT_TRUE(cli::ReadWav(Path("x.wav"), back, error)) << error;
    EXPECT_EQ(back.format.channels, c.format.channels);
    EXPECT_EQ(back.format.bits, c.format.bits);
    EXPECT_TRUE(std::string(back.bytes.begin(), back.bytes.end()) == sound);
  }
}

// A file size limit (RLIMIT_FSIZE, in a child: it is the process's) stops a
// write part of the way: the whole frames before it are kept, a partial frame
// and a pad byte that no longer fits are cut, and the file is valid.
TEST_F(WavWriterTest, AWriteErrorKeepsTheWholeFramesBeforeIt) {
  // In the first case 1002 bytes of sound fit, 250 frames of 4 bytes and half of another, so 1000
  // stay. In the second all 1001 bytes fit but their pad byte does not, so one frame is given up
  // to make the length even.
  const struct Case {
    const char* what;
    cli::PcmFormat format;
    rlim_t limit;
    std::size_t kept;
  } cases[] = {
      {"a frame cut in two", {2, 8000, 16}, 80 + 1000 + 2, 1000},
      {"no room for the pad byte", {1, 8000, 8}, 80 + 1001, 1000},
  };
  const std::string sound = RandomBytes(1600, 22);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Otherwise the file of the case before could pass for this one's result.
    fs::remove(Path("x.wav"));
    const pid_t pid = fork();
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);  // as the command does: the write fails instead
      const rlimit limit{c.limit, c.limit};
      cli::WavWriter wav;
      std::string error;
      // The limit is set after Open, so that it is the sound that meets it. The child leaves by
      // _exit, which runs none of the test program's exit handlers and flushes no output buffers
      // copied by fork.
      if (!wav.Open(Path("x.wav"), c.format, error) || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
      bool failed = false;
      // Two pieces of 400 fit under either limit; the third crosses it, as 1200 is more than 1002
      // or 1001.
      for (std::size_t at = 0; at < sound.size() && !failed; at += 400)
        failed = !wav.Write(sound.data() + at, 400, error);
      if (!failed || error.find("File too large") == std::string::npos) _exit(11);
      // Commit has to succeed even though a Write failed before it.
      _exit(wav.Commit(error) ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "10: no open, 11: no write error, 12: no commit";
    cli::WavData back;
    std::string error;
    ASSERT_TRUE(cli::ReadWav(Path("x.wav"), back, error)) << error;
    EXPECT_TRUE(std::string(back.bytes.begin(), back.bytes.end()) == sound.substr(0, c.kept))
        << back.bytes.size() << " bytes kept";
    EXPECT_TRUE(Holds({"x.wav"}));
  }
}

// Before Commit, the temporary file's header already counts the sound up to
// the last rewrite: a process killed then leaves that much playable.
TEST_F(WavWriterTest, RewritesTheLengthsEveryFewSecondsOfSound) {
  const std::string sound = RandomBytes(8000 * 5 / 2, 23);  // 2.5 s at 8000 bytes a second
  // One second is 8000 bytes here, so the lengths are rewritten at 8000 and 16000, and the last
  // 4000 bytes stay uncounted.
  cli::WavWriter wav({.headerEverySeconds = 1});
  std::string error;
  ASSERT_TRUE(wav.Open(Path("x.wav"), {1, 8000, 8}, error)) << error;
  for (std::size_t at = 0; at < sound.size(); at += 2000)
    ASSERT_TRUE(wav.Write(sound.data() + at, 2000, error)) << error;
  fs::path part;
  // The writer is still open and uncommitted, so its temporary file is the one entry expected
  // here.
  for (const auto& e : fs::directory_iterator(dir_)) part = e.path();
  ASSERT_EQ(part.extension(), ".part");
  // Copying the file while the writer is open gives what a killed process would have left, with no
  // final header rewrite.
  fs::copy_file(part, Path("killed.wav"));
  cli::WavData back;
  ASSERT_TRUE(cli::ReadWav(Path("killed.wav"), back, error)) << error;
  EXPECT_TRUE(std::string(back.bytes.begin(), back.bytes.end()) == sound.substr(0, 16000))
      << back.bytes.size() << " bytes readable";
}

}  // namespace
}  // namespace orvanta_test
