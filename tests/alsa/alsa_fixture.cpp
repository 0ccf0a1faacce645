/*
 * Gives a test a temporary folder, points libasound and the audio service at the test's setup
 * through environment variables, and restores those variables afterwards. SetUp must run first,
 * because the configuration's path is built on the folder it makes; DefaultOpens then needs the
 * file that UseConfiguration writes. Error lines reach a list through a sink, under a lock, and
 * Errors returns a copy.
 */
#include "alsa_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/audio_backend.h"
#include "platform/diagnostics.h"
#include "platform/messages.h"

namespace alsa_test {

// The capture side's copy of what it records goes nowhere: a run that
// records far too much must not fill the disk.
const char* const kFileDevices = R"(
pcm.!default {
  type asym
  playback.pcm { type file slave.pcm { type null } file "@DIR@/out.raw" format "raw" }
  capture.pcm { type file slave.pcm { type null } file "/dev/null" infile "@DIR@/in.raw" format "raw" }
}
)";

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace alsa_test

namespace {

// A variable that was absent is removed, since an empty one would still count as set for getenv.
void Restore(const char* name, bool had, const std::string& value) {
  if (had) setenv(name, value.c_str(), 1);
  else unsetenv(name);
}

}  // namespace

void AlsaTest::SetUp() {
  char pattern[] = "/tmp/orvanta-alsa-XXXXXX";
  // mkdtemp writes the chosen name into the array, so it must be writable.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  dir_ = pattern;
  if (const char* c = std::getenv("ALSA_CONFIG_PATH")) oldConfig_ = c, hadConfig_ = true;
  if (const char* b = std::getenv("ORVANTA_AUDIO")) oldBackend_ = b, hadBackend_ = true;
  setenv("ORVANTA_AUDIO", "alsa", 1);
  platform::DiscardMessages();
  platform::SetErrorSink([this](const std::string& line) {
    std::lock_guard<std::mutex> g(errorsLock_);
    errors_.push_back(line);
  });
}

void AlsaTest::TearDown() {
  cleanup.Run();
  platform::ProcessMessages();
  platform::DiscardMessages();
  // The sink captures this fixture, so it is replaced before the fixture is destroyed.
  platform::SetErrorSink({});
  Restore("ALSA_CONFIG_PATH", hadConfig_, oldConfig_);
  Restore("ORVANTA_AUDIO", hadBackend_, oldBackend_);
  platform::audio::ResetBackendChoice();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

void AlsaTest::UseConfiguration(const std::string& body) {
  std::string text = body;
  // Replaces each marker in turn; 5 is the marker's length.
  for (std::size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, dir_);
  std::ofstream(Path("asound.conf")) << text;
  // A new file name: libasound reads the configuration again at the next open.
  setenv("ALSA_CONFIG_PATH", Path("asound.conf").c_str(), 1);
  platform::audio::ResetBackendChoice();
}

bool AlsaTest::DefaultOpens() {
  // Asked of aplay (alsa-utils), apart from the backend under test.
  const std::string probe = "ALSA_CONFIG_PATH='" + Path("asound.conf") +
                            "' aplay -q -D default -t raw -f U8 /dev/null >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

std::vector<std::string> AlsaTest::Errors() {
  // Reports are delivered before locking, because the sink takes the same mutex and a std::mutex
  // cannot be locked twice by one thread.
  platform::DeliverErrorReports();
  std::lock_guard<std::mutex> g(errorsLock_);
  return errors_;
}
