/*
 * Puts each form into a native top-level window with system labels and buttons inside, plus a
 * window class of its own for paint boxes. Opening the window system registers the classes, and a
 * form window then builds its frame and its children from the form. Messages go from the window
 * procedure, through the pointer kept in GWLP_USERDATA, to the form window's handler, which turns
 * them into calls on the form and its buttons. Changes go the other way: Invalidate copies a
 * control's place and caption to its child and asks for a repaint, and a paint box reads its
 * canvas again when it paints.
 */
#include "win32_window.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "application.h"
#include "forms.h"
#include "platform/messages.h"

// After ours: <windows.h> turns many of our names into macros (RGB among them).
#include <windows.h>

namespace toolkit {
namespace {

const wchar_t kFormClass[] = L"OrvantaForm";
const wchar_t kPaintBoxClass[] = L"OrvantaPaintBox";

// Our colours are 0xRRGGBB; the system's are 0x00BBGGRR.
COLORREF ColorRef(TColor c) {
  // Swaps the outer bytes: orange 0xFF8000 becomes 0x000080FF.
  return static_cast<COLORREF>(BlueOf(c)) << 16 | static_cast<COLORREF>(GreenOf(c)) << 8 | RedOf(c);
}

std::wstring Wide(const std::string& text) {
  // The first call only measures. With a source length of -1 the count includes the terminating
  // null, so "abc" gives n = 4 and the last resize leaves 3 characters. A failed conversion gives
  // n = 0 and an empty result.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(std::max(n, 1)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, w.data(), n);
  w.resize(static_cast<std::size_t>(std::max(n - 1, 0)));
  return w;
}

bool HasStyle(const TFont& f, const char* style) {
  return std::find(f.Style.members.begin(), f.Style.members.end(), style) != f.Style.members.end();
}

// A negative height is the character height, as classic descriptions give it.
HFONT CreateFormFont(const TFont& font) {
  // The caller owns the font and must delete it. Width 0 lets the system pick the width that suits
  // the height.
  return ::CreateFontW(font.Height, 0, 0, 0, HasStyle(font, "fsBold") ? FW_BOLD : FW_NORMAL,
                       HasStyle(font, "fsItalic"), HasStyle(font, "fsUnderline"), HasStyle(font, "fsStrikeOut"),
                       DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, Wide(font.Name).c_str());
}

// Shows a paint box's canvas pixel for pixel: a 32-bit DIB holds 0x00RRGGBB
// per pixel, which is our colour as it is.
LRESULT CALLBACK PaintBoxProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // CreateChild stores this pointer after the window exists, so messages sent during creation find
  // null and take the default handling.
  auto* box = reinterpret_cast<TPaintBox*>(::GetWindowLongPtrW(wnd, GWLP_USERDATA));
  if (msg == WM_ERASEBKGND) return 1;  // every pixel is painted below
  if (msg != WM_PAINT || !box) return ::DefWindowProcW(wnd, msg, wParam, lParam);
  PAINTSTRUCT ps;
  // The BeginPaint and EndPaint pair runs even for an empty canvas: it validates the update
  // region, and without it WM_PAINT would keep coming.
  HDC dc = ::BeginPaint(wnd, &ps);
  const TCanvas& c = box->Canvas();
  const int w = c.Width(), h = c.Height();
  if (w > 0 && h > 0) {
    // Rows follow each other without padding, since 32-bit rows already meet the DIB's four-byte
    // alignment. In a canvas 10 wide, pixel (2, 1) lands at index 12.
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x] = c.Pixel(x, y);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    ::SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(w), static_cast<DWORD>(h), 0, 0, 0, static_cast<UINT>(h),
                        pixels.data(), &info, DIB_RGB_COLORS);
  }
  ::EndPaint(wnd, &ps);
  return 0;
}

class Win32FormWindow;

LRESULT CALLBACK FormProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Owns one form's native window, font and brush. The form is held by reference and must outlive
// this object.
class Win32FormWindow final : public TFormWindow {
 public:
  explicit Win32FormWindow(TForm& form)
      : form_(form), font_(CreateFormFont(form.Font())), background_(::CreateSolidBrush(ColorRef(form.Color()))) {
    // A fixed frame around a client area of the form's client size.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    // The rectangle grows outwards, so its left and top turn negative and the size must be taken
    // as a difference. If 300 by 200 became (-3, -26, 303, 203), the window would be 306 by 229.
    RECT outer{0, 0, form.ClientWidth(), form.ClientHeight()};
    ::AdjustWindowRectEx(&outer, style, FALSE, 0);
    // The object travels as the creation parameter to FormProc, which attaches it during this
    // call. The style lacks WS_VISIBLE, so nothing appears before Show.
    window_ = ::CreateWindowExW(0, kFormClass, Wide(form.Caption()).c_str(), style, form.Left(), form.Top(),
                                outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                                ::GetModuleHandleW(nullptr), this);
    // A constructor that throws gets no destructor call, so the font and the brush must be
    // released here.
    if (!window_) {
      Release();
      throw EToolkitError("cannot create the window of form '" + form.Name() + "' (error " +
                          std::to_string(::GetLastError()) + ")");
    }
    // Buttons join in tab order, after everything that takes no focus.
    std::vector<TControl*> controls = form.Controls();
    // A stable sort keeps the form's own order among controls with equal keys, which includes
    // everything that is not a button.
    std::stable_sort(controls.begin(), controls.end(),
                     [](TControl* a, TControl* b) { return TabOrderOf(a) < TabOrderOf(b); });
    for (TControl* c : controls) children_[c] = CreateChild(*c);
  }

  ~Win32FormWindow() override {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);  // the form is going: no more calls into it
    ::DestroyWindow(window_);  // and every child with it
    // The font goes after the children that draw with it.
    Release();
  }

  void Show() override {
    ::ShowWindow(window_, SW_SHOW);
    ::UpdateWindow(window_);
    // Without an active control, or with one that has no child window here, the focus is left
    // alone.
    if (TControl* active = form_.ActiveControl())
      if (auto it = children_.find(active); it != children_.end()) ::SetFocus(it->second);
  }

  void Hide() override { ::ShowWindow(window_, SW_HIDE); }

  void Invalidate(TControl& c) override {
    // The map is filled only during construction, so a control that joined the form later is
    // ignored.
    auto it = children_.find(&c);
    if (it == children_.end()) return;
    HWND child = it->second;
    // GetWindowRect answers in screen coordinates, while controls are placed relative to the
    // form's client area. With that area at (100, 130), a child at (120, 150) maps to (20, 20).
    RECT r;
    ::GetWindowRect(child, &r);
    ::MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&r), 2);
    if (r.left != c.Left() || r.top != c.Top() || r.right - r.left != c.Width() || r.bottom - r.top != c.Height())
      ::MoveWindow(child, c.Left(), c.Top(), c.Width(), c.Height(), TRUE);
    if (!dynamic_cast<TPaintBox*>(&c)) ::SetWindowTextW(child, Wide(c.Caption()).c_str());
    ::InvalidateRect(child, nullptr, FALSE);
  }

  // Runs already while the constructor is inside CreateWindowExW, so a case here must cope with an
  // empty children_.
  LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
      case WM_CLOSE:  // the close request; Escape is not one
        // The default handling would destroy the window at once; answering 0 leaves the decision
        // to the form.
        form_.Close();
        return 0;
      case WM_ERASEBKGND: {
        RECT r;
        ::GetClientRect(window_, &r);
        ::FillRect(reinterpret_cast<HDC>(wParam), &r, background_);
        return 1;
      }
      case WM_CTLCOLORSTATIC:
      case WM_CTLCOLORBTN: {
        // Children ask their parent for colours before drawing. Text colours go into the device
        // context and the returned brush fills the background; the brush remains ours to delete.
        HDC dc = reinterpret_cast<HDC>(wParam);
        ::SetBkColor(dc, ColorRef(form_.Color()));
        ::SetTextColor(dc, ColorRef(form_.Font().Color));
        return reinterpret_cast<LRESULT>(background_);
      }
      case WM_COMMAND:
        // Children are created without identifiers, so the sender is found by the window handle in
        // lParam.
        if (HIWORD(wParam) == BN_CLICKED)
          for (auto& [control, child] : children_)
            if (child == reinterpret_cast<HWND>(lParam))
              if (auto* button = dynamic_cast<TBitBtn*>(control)) button->Click();
        return 0;
      default:
        return ::DefWindowProcW(window_, msg, wParam, lParam);
    }
  }

  // Handle passes window_ to the default handling during creation, before CreateWindowExW has
  // returned a handle to assign.
  void Attach(HWND wnd) { window_ = wnd; }

 private:
  static int TabOrderOf(TControl* c) {
    auto* b = dynamic_cast<TBitBtn*>(c);
    // A label or paint box sorts at -1000000, ahead of a button with tab order 0.
    return b ? b->TabOrder() : -1000000;
  }

  HWND CreateChild(TControl& c) {
    const wchar_t* cls = L"STATIC";
    DWORD style = WS_CHILD | WS_VISIBLE;
    if (dynamic_cast<TPaintBox*>(&c)) {
      cls = kPaintBoxClass;
    } else if (dynamic_cast<TBitBtn*>(&c)) {
      cls = L"BUTTON";
      style |= BS_PUSHBUTTON | WS_TABSTOP;
    } else {
      // SS_NOPREFIX shows an ampersand in a label as it is instead of underlining the next letter.
      style |= SS_LEFT | SS_NOPREFIX;
    }
    const std::wstring caption = dynamic_cast<TPaintBox*>(&c) ? std::wstring() : Wide(c.Caption());
    HWND child = ::CreateWindowExW(0, cls, caption.c_str(), style, c.Left(), c.Top(), c.Width(), c.Height(), window_,
                                   nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (!child) return nullptr;
    // A paint box gets the pointer its procedure reads. The others get the form's font, which
    // WM_SETFONT only lends them.
    if (auto* box = dynamic_cast<TPaintBox*>(&c))
      ::SetWindowLongPtrW(child, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(box));
    else
      ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    return child;
  }

  void Release() {
    if (font_) ::DeleteObject(font_);
    if (background_) ::DeleteObject(background_);
    font_ = nullptr;
    background_ = nullptr;
  }

  TForm& form_;
  // Font and brush are made from the form once, before the window, because messages during
  // creation may already need them.
  HFONT font_;
  HBRUSH background_;
  HWND window_ = nullptr;
  std::map<TControl*, HWND> children_;
};

// The form window's object arrives with WM_NCCREATE; everything before that,
// and after the object is gone, takes the default handling.
LRESULT CALLBACK FormProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<Win32FormWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->Attach(wnd);
    ::SetWindowLongPtrW(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  // WM_NCCREATE itself goes on to Handle too, whose default case returns the system's answer;
  // creation would stop on a zero.
  auto* self = reinterpret_cast<Win32FormWindow*>(::GetWindowLongPtrW(wnd, GWLP_USERDATA));
  return self ? self->Handle(msg, wParam, lParam) : ::DefWindowProcW(wnd, msg, wParam, lParam);
}

class Win32WindowSystem final : public TWindowSystem {
 public:
  std::unique_ptr<TFormWindow> CreateFormWindow(TForm& form) override {
    return std::make_unique<Win32FormWindow>(form);
  }

  // The height of a line of text, as the system measures it in this font.
  int TextHeight(const TFont& font) override {
    // The screen's device context serves for measuring, so no window is needed. The old font is
    // selected back before ours is deleted, because a selected font must not be. If measuring
    // fails, the zeroed structure gives 0.
    HDC dc = ::GetDC(nullptr);
    HFONT f = CreateFormFont(font);
    HGDIOBJ old = ::SelectObject(dc, f);
    TEXTMETRICW tm{};
    ::GetTextMetricsW(dc, &tm);
    ::SelectObject(dc, old);
    ::DeleteObject(f);
    ::ReleaseDC(nullptr, dc);
    return tm.tmHeight;
  }

  // Window messages and posted ones share the thread's queue: the
  // application's loop takes both, so there is only the wait to do here.
  void Wait(bool block) override {
    if (block) platform::WaitMessage(-1);
  }
};

bool RegisterClasses() {
  // The background brush stays null in both classes, so erasing is left to their window
  // procedures.
  WNDCLASSEXW form{};
  form.cbSize = sizeof form;
  form.lpfnWndProc = FormProc;
  form.hInstance = ::GetModuleHandleW(nullptr);
  form.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  form.hIcon = ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  form.lpszClassName = kFormClass;
  WNDCLASSEXW box{};
  box.cbSize = sizeof box;
  box.lpfnWndProc = PaintBoxProc;
  box.hInstance = form.hInstance;
  box.hCursor = form.hCursor;
  box.lpszClassName = kPaintBoxClass;
  return ::RegisterClassExW(&form) && ::RegisterClassExW(&box);
}

}  // namespace

std::unique_ptr<TWindowSystem> OpenWin32WindowSystem() {
  // A class name can be registered only once per module, so later calls reuse the first result.
  static const bool registered = RegisterClasses();
  if (!registered)
    throw EToolkitError("cannot register the window classes (error " + std::to_string(::GetLastError()) + ")");
  return std::make_unique<Win32WindowSystem>();
}

}  // namespace toolkit
