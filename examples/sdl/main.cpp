// Orvanta in an SDL 2 program: Orvanta's wake hook pushes an SDL event when
// its messages start waiting, and SDL's own loop dispatches them, so OnData
// runs on the thread that draws. A bar in the window shows the input's level.
#include <SDL.h>

#include "recorder.h"

int main(int argc, char** argv) {
  example::Options options;
  if (!example::ParseOptions(argc, argv, options)) return 2;
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER) != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[0], SDL_GetError());
    return 1;
  }
  SDL_Window* window = SDL_CreateWindow("Orvanta level", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 320, 40, 0);
  if (!window) {
    std::fprintf(stderr, "%s: %s\n", argv[0], SDL_GetError());
    return 1;
  }

  // The lines that hand Orvanta's events to SDL's loop. The hook runs on a
  // device thread, at most once until the next dispatch, so SDL's queue
  // never fills with wake-ups.
  const Uint32 orvantaEvent = SDL_RegisterEvents(2);  // and +1: our reopen timer
  platform::SetWakeHook([orvantaEvent] {
    SDL_Event e{};
    e.type = orvantaEvent;
    SDL_PushEvent(&e);
  });

  bool running = true;
  example::Recorder recorder(options, [&running] { running = false; });
  recorder.SetOnBlock([&] {
    SDL_Surface* s = SDL_GetWindowSurface(window);
    if (!s) return;
    SDL_FillRect(s, nullptr, SDL_MapRGB(s->format, 0, 0, 0));
    SDL_Rect bar{0, 0, static_cast<int>(s->w * recorder.level()), s->h};
    SDL_FillRect(s, &bar, SDL_MapRGB(s->format, 0, 200, 0));
    SDL_UpdateWindowSurface(window);
  });
  // SDL's timers run on a thread of their own: the timer only asks the loop.
  SDL_TimerID reopen = 0;
  if (options.reopenMs > 0)
    reopen = SDL_AddTimer(
        static_cast<Uint32>(options.reopenMs),
        [](Uint32 interval, void* type) -> Uint32 {
          SDL_Event e{};
          e.type = *static_cast<Uint32*>(type) + 1;
          SDL_PushEvent(&e);
          return interval;
        },
        const_cast<Uint32*>(&orvantaEvent));

  int code = 1;
  if (recorder.Start()) {
    SDL_Event e;
    while (running && SDL_WaitEvent(&e)) {
      if (e.type == orvantaEvent)
        platform::DispatchPendingMessages();
      else if (e.type == orvantaEvent + 1)
        recorder.Reopen();
      else if (e.type == SDL_QUIT)
        running = false;
    }
  }
  if (reopen) SDL_RemoveTimer(reopen);
  code = recorder.Finish();
  platform::SetWakeHook(nullptr);  // before SDL goes
  SDL_DestroyWindow(window);
  SDL_Quit();
  return code;
}
