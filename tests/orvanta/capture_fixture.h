// A TOrvantaIn on the virtual device that records what its events deliver.
#pragma once

#include <string>
#include <vector>

#include "orvanta/orvanta.h"
#include "support/virtual_audio_fixture.h"

// Gives each test a fresh component whose handlers log to `events` as "open", "close" or "data N"
// and append the delivered bytes to `received`. `onData` is optional and runs last, so a test's
// hook already finds its buffer in both.
class CaptureTest : public VirtualAudioTest {
 protected:
  void SetUp() override {
    VirtualAudioTest::SetUp();
    in = new orvanta::TOrvantaIn(nullptr);
    in->SetOnOpen([this](orvanta::TObject* s) { events.push_back("open"); EXPECT_EQ(s, in); });
    in->SetOnClose([this](orvanta::TObject*) { events.push_back("close"); });
    in->SetOnData([this](orvanta::TObject* s, char* data, std::int32_t size) {
      EXPECT_EQ(s, in);
      events.push_back("data " + std::to_string(size));
      received.insert(received.end(), data, data + size);
      if (onData) onData(data, size);
    });
  }
  void TearDown() override {
    // The handlers write to this fixture's members, so the component goes first, while they and
    // the base fixture still stand.
    delete in;
    VirtualAudioTest::TearDown();
  }
  int Count(const std::string& event) const {
    int n = 0;
    for (const std::string& e : events) n += e == event;
    return n;
  }

  orvanta::TOrvantaIn* in = nullptr;
  std::vector<std::string> events;
  std::vector<char> received;
  std::function<void(char*, std::int32_t)> onData;
};
