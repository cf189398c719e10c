// The start-up error box on X11: a small dialog window with the text and an
// OK button, brought to the front, closed by the button, Return, Escape or
// the window manager.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <sstream>
#include <vector>

#include "runner/platform/window_system.h"

namespace nimbra::runner::platform {

// Blocks until the box is closed, on a display connection of its own, so it works without the
// runner's window or message loop. With no display the text goes to standard error.
void MessageBoxError(const std::string& caption, const std::string& text) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::string out = caption + ": " + text + "\n";
    [[maybe_unused]] ssize_t n = ::write(2, out.data(), out.size());
    return;
  }
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // the box may be destroyed by someone else
  // The font set is chosen for the current character locale, so this must come before
  // XCreateFontSet.
  std::setlocale(LC_CTYPE, "");
  char** missing = nullptr;
  int nmissing = 0;
  char* def = nullptr;
  XFontSet fonts = XCreateFontSet(dpy, "-*-*-medium-r-normal--14-*-*-*-*-*-*-*,fixed,*", &missing, &nmissing, &def);
  if (missing) XFreeStringList(missing);

  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  int line_h = 18, width = 360;
  for (const auto& l : lines) {
    // Without a font set the width is estimated at 7 pixels a byte: 60 bytes give 420, plus 24
    // pixels of margin on each side, 468.
    int w = fonts ? Xutf8TextEscapement(fonts, l.c_str(), int(l.size())) : int(l.size()) * 7;
    width = std::max(width, w + 48);
  }
  width = std::min(width, 1200);
  // Three lines give 24 + 54 + 64 = 142 pixels; the last baseline is then at 64 and the button
  // starts at 102.
  int height = 24 + int(lines.size()) * line_h + 64;
  int scr = DefaultScreen(dpy);
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 100, unsigned(width), unsigned(height), 1,
                                 BlackPixel(dpy, scr), WhitePixel(dpy, scr));
  XStoreName(dpy, w, caption.c_str());
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(caption.data()), int(caption.size()));
  Atom dialog = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dialog), 1);
  XClassHint hint{const_cast<char*>("tavrel"), const_cast<char*>("TavrelError")};
  XSetClassHint(dpy, w, &hint);
  Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  // Makes the window manager send a message on close instead of cutting the connection, which
  // would end the process.
  XSetWMProtocols(dpy, w, &del, 1);
  XSelectInput(dpy, w, ExposureMask | KeyReleaseMask | ButtonReleaseMask | StructureNotifyMask);
  XMapRaised(dpy, w);
  GC gc = XCreateGC(dpy, w, 0, nullptr);
  XSetForeground(dpy, gc, BlackPixel(dpy, scr));
  const int bw = 80, bh = 26, bx = width - bw - 16, by = height - bh - 14;
  bool open = true, focused = false;
  while (open) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    switch (ev.type) {
      case MapNotify:
        // Focus can only go to a viewable window, hence the wait for MapNotify. It is taken once,
        // so a later remap does not grab the keyboard again.
        if (!focused) XSetInputFocus(dpy, w, RevertToParent, CurrentTime);  // in front, with the keyboard
        focused = true;
        break;
      case Expose:
        // A nonzero count means more exposures follow; the last one redraws everything.
        if (ev.xexpose.count) break;
        for (size_t i = 0; i < lines.size(); i++) {
          int y = 28 + int(i) * line_h;
          if (fonts) Xutf8DrawString(dpy, w, fonts, gc, 24, y, lines[i].c_str(), int(lines[i].size()));
          else XDrawString(dpy, w, gc, 24, y, lines[i].c_str(), int(lines[i].size()));
        }
        XDrawRectangle(dpy, w, gc, bx, by, bw, bh);
        if (fonts) Xutf8DrawString(dpy, w, fonts, gc, bx + 30, by + 18, "OK", 2);
        else XDrawString(dpy, w, gc, bx + 30, by + 18, "OK", 2);
        break;
      // Buttons act on release, as the platform's do.
      case KeyRelease: {
        // Index 0 is the unshifted symbol, so held modifiers make no difference.
        KeySym k = XLookupKeysym(&ev.xkey, 0);
        if (k == XK_Return || k == XK_KP_Enter || k == XK_Escape || k == XK_space) open = false;
        break;
      }
      case ButtonRelease:
        if (ev.xbutton.x >= bx && ev.xbutton.x < bx + bw && ev.xbutton.y >= by && ev.xbutton.y < by + bh) open = false;
        break;
      case ClientMessage:
        if (Atom(ev.xclient.data.l[0]) == del) open = false;
        break;
      // Without this the loop would wait forever for events of a window that is gone. The
      // XDestroyWindow below then fails, and the error handler swallows it.
      case DestroyNotify:
        open = false;
        break;
      default:
        break;
    }
  }
  XFreeGC(dpy, gc);
  if (fonts) XFreeFontSet(dpy, fonts);
  XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
}

}  // namespace nimbra::runner::platform
