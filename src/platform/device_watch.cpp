// Every watching window hears of a change through one hidden relay window:
// the backend's thread posts to it at most once until the GUI thread has
// taken the post, so a burst of server events costs one listing per window.
#include "device_watch.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "audio_backend.h"

namespace platform {

#ifdef _WIN32
// device_watch_win.cpp: the system's devices, or ours when ORVANTA_AUDIO asks.
void WatchDeviceSource(std::function<void()> changed);
#else
void WatchDeviceSource(std::function<void()> changed) { audio::WatchCurrentBackend(std::move(changed)); }
#endif

namespace {

constexpr UINT kChanged = WM_USER + 1;
constexpr UINT kMaybeIdle = WM_USER + 2;

struct Relay {
  HWND window = 0;
  std::atomic<bool> pending{false};
};

struct Watch {
  HWND window;
  UINT message;
};

// The list may hold a window more than once: StartDeviceWatch does not look for duplicates, and
// each entry gets its own message per change.
struct Watches {
  std::vector<Watch> list;
  std::shared_ptr<Relay> relay;  // while the list is not empty
  // Stays true once set: the destroy observer is registered once and serves later relays too.
  bool observing = false;
};

Watches& State() {
  static auto* state = new Watches;
  return *state;
}

void Stop() {
  Watches& s = State();
  if (!s.relay) return;
  WatchDeviceSource({});  // from here on the backend never posts again
  DeallocateHWnd(s.relay->window);
  s.relay.reset();
}

void OnRelay(TMessage& m) {
  Watches& s = State();
  if (m.Msg == kChanged && s.relay) {
    // Cleared before the windows are told, so a change that arrives during the loop posts again
    // instead of being lost.
    s.relay->pending = false;
    for (const Watch& w : s.list) PostMessage(w.window, w.message, 0, 0);
  } else if (m.Msg == kMaybeIdle && s.list.empty()) {
    // The list is tested again when the post is taken, because a window may have begun watching
    // since; then the relay stays.
    Stop();
  } else {
    m.Result = DefWindowProc(0, m.Msg, m.WParam, m.LParam);
  }
}

void Start() {
  auto relay = std::make_shared<Relay>();
  relay->window = AllocateHWnd(OnRelay);
  State().relay = relay;
  // The window must exist by now: when this watch chooses the first backend, the callback runs
  // before WatchDeviceSource returns. The captured relay keeps the flag alive for as long as a
  // backend holds the callback.
  WatchDeviceSource([relay] {
    // exchange hands back the old value, so of several calls at once just the one that turned
    // false into true posts.
    if (!relay->pending.exchange(true)) PostMessage(relay->window, kChanged, 0, 0);
  });
}

void Forget(HWND window) {
  Watches& s = State();
  std::erase_if(s.list, [window](const Watch& w) { return w.window == window; });
}

std::string Described(const std::string& name, const std::string& description) {
  return description.empty() || description == name ? name : name + " (" + description + ")";
}

// Points into the list, so it is valid while the list is unchanged. The first device flagged wins;
// null means there is no default.
const AudioDeviceInfo* DefaultOf(const std::vector<AudioDeviceInfo>& list) {
  auto it = std::find_if(list.begin(), list.end(), [](const AudioDeviceInfo& d) { return d.isDefault; });
  return it == list.end() ? nullptr : &*it;
}

bool Holds(const std::vector<AudioDeviceInfo>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const AudioDeviceInfo& d) { return d.name == name; });
}

// Matches by name alone, so a changed description reports nothing. With a (default) and b before,
// b (default) and c after, it appends a removed, c added, then the default moved to b.
void DiffSide(DeviceDirection direction, const std::vector<AudioDeviceInfo>& before,
              const std::vector<AudioDeviceInfo>& after, std::vector<DeviceChange>& changes) {
  const std::string side = direction == DeviceDirection::Input ? "input" : "output";
  for (const AudioDeviceInfo& d : before)
    if (!Holds(after, d.name))
      changes.push_back({DeviceChangeKind::Removed, direction, d.name, d.description,
                         side + " removed: " + Described(d.name, d.description)});
  for (const AudioDeviceInfo& d : after)
    if (!Holds(before, d.name))
      changes.push_back({DeviceChangeKind::Added, direction, d.name, d.description,
                         side + " added: " + Described(d.name, d.description)});
  const AudioDeviceInfo* was = DefaultOf(before);
  const AudioDeviceInfo* is = DefaultOf(after);
  // A missing default counts as an empty name, so none before and none after is no change.
  if ((was ? was->name : "") == (is ? is->name : "")) return;
  if (is)
    changes.push_back({DeviceChangeKind::DefaultMoved, direction, is->name, is->description,
                       "default " + side + " is now " + Described(is->name, is->description)});
  else
    changes.push_back({DeviceChangeKind::DefaultMoved, direction, "", "", "no default " + side + " now"});
}

}  // namespace

bool StartDeviceWatch(HWND window, UINT message) {
  AssertGuiThread();
  if (!window) return false;
  Watches& s = State();
  if (!s.observing) {
    s.observing = true;
    // A destroyed window stops watching; the last one leaves the relay idle,
    // and it stops from the loop (an observer may not destroy windows).
    AddWindowDestroyObserver([](HWND gone) {
      Watches& w = State();
      const std::size_t n = w.list.size();
      Forget(gone);
      // The test of n limits the post to the destruction that emptied the list; while it stays
      // empty, later ones post nothing.
      if (w.relay && w.list.empty() && n != 0) PostMessage(w.relay->window, kMaybeIdle, 0, 0);
    });
  }
  s.list.push_back({window, message});
  if (!s.relay) Start();
  return true;
}

void StopDeviceWatch(HWND window) {
  AssertGuiThread();
  Forget(window);
  if (State().list.empty()) Stop();
}

std::vector<DeviceChange> DiffDeviceLists(const AudioDeviceList& before, const AudioDeviceList& after) {
  std::vector<DeviceChange> changes;
  // A new backend does not end the comparison: devices missing from its list are still reported as
  // removed, new ones as added.
  if (before.backend != after.backend)
    changes.push_back({DeviceChangeKind::BackendChanged, DeviceDirection::None, after.backend, "",
                       "sound backend is now " + (after.backend.empty() ? std::string("none") : after.backend)});
  DiffSide(DeviceDirection::Input, before.inputs, after.inputs, changes);
  DiffSide(DeviceDirection::Output, before.outputs, after.outputs, changes);
  return changes;
}

}  // namespace platform
