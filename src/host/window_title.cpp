// The window title: SDL's, or on X11 for a title beyond ASCII the two name
// properties written as UTF-8 whatever the process's locale is.
#include <SDL.h>

#include <cstring>

#include "host/host_window_impl.h"

#if defined(OSTREL_HOST_X11)
// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <SDL_syswm.h>
#endif

namespace ostrel {

#if defined(OSTREL_HOST_X11)
namespace {

bool is_ascii(const char* text)
{
    for (const char* p = text; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    }
    return true;
}

// False when the window is no X11 window.
bool write_x11_names(SDL_Window* window, const char* utf8)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return false;
    Display* display = info.info.x11.display;
    const Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8);
    const int length = static_cast<int>(std::strlen(utf8));
    for (const char* name : {"WM_NAME", "_NET_WM_NAME"}) {
        XChangeProperty(display, info.info.x11.window, XInternAtom(display, name, False), utf8_string, 8,
                        PropModeReplace, bytes, length);
    }
    XFlush(display);
    return true;
}

}  // namespace
#endif

void set_window_title(SDL_Window* window, const char* utf8)
{
    if (window == nullptr || utf8 == nullptr) return;
#if defined(OSTREL_HOST_X11)
    // Under the C locale SDL's own conversion of such a title fails (and
    // leaks its buffer).
    if (!is_ascii(utf8) && write_x11_names(window, utf8)) return;
#endif
    SDL_SetWindowTitle(window, utf8);
}

}  // namespace ostrel
