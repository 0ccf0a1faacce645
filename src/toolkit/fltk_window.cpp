#include "fltk_window.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "application.h"
#include "forms.h"
#include "platform/messages.h"

namespace toolkit {
namespace {

Fl_Color FlColor(TColor c) { return fl_rgb_color(RedOf(c), GreenOf(c), BlueOf(c)); }

bool HasStyle(const TFont& f, const char* style) {
  return std::find(f.Style.members.begin(), f.Style.members.end(), style) != f.Style.members.end();
}

// The classic faces that descriptions name are not on this system; every
// font becomes FLTK's sans face, sized so that a line is as high as the
// classic face's line: a negative height is the character height, and the
// classic sans faces add a fifth of it as leading (11 -> 13).
struct FlFont {
  Fl_Font face;
  int size;
};

FlFont ChooseFont(const TFont& font) {
  Fl_Font face = FL_HELVETICA;
  if (HasStyle(font, "fsBold")) face += FL_BOLD;
  if (HasStyle(font, "fsItalic")) face += FL_ITALIC;
  const int line = font.Height < 0 ? static_cast<int>(std::lround(-font.Height * 1.2)) : font.Height;
  int size = std::max(1, line);
  // The largest size whose line fits the classic line height.
  while (size > 1) {
    fl_font(face, size);
    if (fl_height() <= line) break;
    --size;
  }
  return {face, size};
}

void ApplyFont(Fl_Widget& w, const TFont& font) {
  const FlFont f = ChooseFont(font);
  w.labelfont(f.face);
  w.labelsize(f.size);
  w.labelcolor(FlColor(font.Color));
}

// Shows a paint box's canvas pixel for pixel.
class RasterWidget : public Fl_Widget {
 public:
  explicit RasterWidget(TPaintBox& box) : Fl_Widget(box.Left(), box.Top(), box.Width(), box.Height()), box_(box) {}

  void draw() override {
    const TCanvas& c = box_.Canvas();
    const int w = std::min(c.Width(), this->w()), h = std::min(c.Height(), this->h());
    if (w <= 0 || h <= 0) return;
    rgb_.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    std::size_t i = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const TColor p = c.Pixel(x, y);
        rgb_[i++] = RedOf(p);
        rgb_[i++] = GreenOf(p);
        rgb_[i++] = BlueOf(p);
      }
    fl_draw_image(rgb_.data(), x(), y(), w, h, 3);
  }

 private:
  TPaintBox& box_;
  std::vector<unsigned char> rgb_;
};

class FltkFormWindow final : public TFormWindow {
 public:
  explicit FltkFormWindow(TForm& form)
      : form_(form),
        window_(new Fl_Double_Window(form.Left() + TForm::kFrame, form.Top() + TForm::kFrame + TForm::kCaptionBar,
                                     form.ClientWidth(), form.ClientHeight())) {
    window_->copy_label(form.Caption().c_str());
    if (Application) window_->iconlabel(Application->Title().c_str());
    window_->color(FlColor(form.Color()));
    window_->size_range(window_->w(), window_->h(), window_->w(), window_->h());
    window_->callback(CloseRequested, &form_);
    // Buttons join in tab order, after everything that takes no focus.
    std::vector<TControl*> controls = form.Controls();
    std::stable_sort(controls.begin(), controls.end(), [](TControl* a, TControl* b) {
      return TabOrderOf(a) < TabOrderOf(b);
    });
    for (TControl* c : controls) widgets_[c] = CreateWidget(*c);
    window_->end();
  }

  ~FltkFormWindow() override { delete window_; }  // deletes every widget in it

  void Show() override {
    window_->show();
    if (TControl* active = form_.ActiveControl())
      if (auto it = widgets_.find(active); it != widgets_.end()) it->second->take_focus();
  }

  void Hide() override { window_->hide(); }

  void Invalidate(TControl& c) override {
    auto it = widgets_.find(&c);
    if (it == widgets_.end()) return;
    Fl_Widget& w = *it->second;
    if (w.x() != c.Left() || w.y() != c.Top() || w.w() != c.Width() || w.h() != c.Height())
      w.resize(c.Left(), c.Top(), c.Width(), c.Height());
    if (!dynamic_cast<TPaintBox*>(&c) && (!w.label() || c.Caption() != w.label())) w.copy_label(c.Caption().c_str());
    w.redraw();
  }

 private:
  static int TabOrderOf(TControl* c) {
    auto* b = dynamic_cast<TBitBtn*>(c);
    return b ? b->TabOrder() : -1000000;
  }

  // Escape reaches a window's callback too; only the close request closes.
  static void CloseRequested(Fl_Widget*, void* form) {
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    static_cast<TForm*>(form)->Close();
  }

  static void Clicked(Fl_Widget*, void* button) { static_cast<TBitBtn*>(button)->Click(); }

  Fl_Widget* CreateWidget(TControl& c) {
    Fl_Widget* w;
    if (auto* box = dynamic_cast<TPaintBox*>(&c)) {
      w = new RasterWidget(*box);
    } else if (auto* button = dynamic_cast<TBitBtn*>(&c)) {
      w = new Fl_Button(c.Left(), c.Top(), c.Width(), c.Height());
      w->callback(Clicked, button);
      w->color(FlColor(form_.Color()));
    } else {
      w = new Fl_Box(FL_NO_BOX, c.Left(), c.Top(), c.Width(), c.Height(), nullptr);
      w->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
      w->clear_visible_focus();
    }
    ApplyFont(*w, form_.Font());
    if (!dynamic_cast<TPaintBox*>(&c)) w->copy_label(c.Caption().c_str());
    return w;
  }

  TForm& form_;
  Fl_Double_Window* window_;
  std::map<TControl*, Fl_Widget*> widgets_;
};

std::atomic<bool> wakePending{false};

// FLTK reports a lost display through Fl::fatal, which must not return.
void FatalDisplayError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fprintf(stderr, "window system: %s\n", text);
  std::exit(1);
}

class FltkWindowSystem final : public TWindowSystem {
 public:
  FltkWindowSystem() {
    Fl::scheme("gtk+");
    Fl::lock();  // sets up Fl::awake() for posts from device threads
    platform::SetWakeHook([] {
      if (!wakePending.exchange(true)) Fl::awake();
    });
  }

  ~FltkWindowSystem() override {
    platform::SetWakeHook(nullptr);
    Fl::unlock();
  }

  std::unique_ptr<TFormWindow> CreateFormWindow(TForm& form) override {
    return std::make_unique<FltkFormWindow>(form);
  }

  int TextHeight(const TFont& font) override {
    const FlFont f = ChooseFont(font);
    fl_font(f.face, f.size);
    return fl_height();
  }

  void Wait(bool block) override {
    if (!block) {
      Fl::wait(0);
      return;
    }
    // A post after this line writes to FLTK's wake pipe; one before it is
    // seen in the queue.
    wakePending = false;
    Fl::wait(platform::QueuedMessageCount() ? 0.0 : 1e20);
  }
};

}  // namespace

std::unique_ptr<TWindowSystem> OpenFltkWindowSystem() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    const char* name = std::getenv("DISPLAY");
    throw EToolkitError(std::string("needs an X display, and ") +
                        (name && *name ? "DISPLAY=" + std::string(name) + " cannot be opened"
                                       : std::string("DISPLAY is not set")) +
                        "; on a machine without one, run it on a virtual display: xvfb-run -a -s '-dpi 96' " +
                        program_invocation_name);  // as it was run: the program is not on the PATH
  }
  Fl::fatal = FatalDisplayError;
  fl_open_display(display);
  return std::make_unique<FltkWindowSystem>();
}

}  // namespace toolkit
