#pragma once

// Looks at a worker's top-level windows from outside, as the X server sees them, and clicks their close
// button the way a window manager does (WM_DELETE_WINDOW).

#include <cstdint>
#include <string>

struct xcb_connection_t;

namespace parv::plugin::testing {

class X11Windows {
public:
    explicit X11Windows(std::string const &display);
    ~X11Windows();
    bool connected() const { return connection_ != nullptr; }

    struct Window {
        std::uint32_t id = 0; // 0: none
        int width = 0;
        int height = 0;
        bool fixedSize = false; // the size hints pin the minimum and the maximum to one size
    };
    // The first top-level window titled `title`, waiting up to `timeoutMs` for it to appear.
    Window find(std::string const &title, int timeoutMs = 2000);
    bool requestClose(std::uint32_t window);

private:
    std::uint32_t atom(char const *name);
    std::string title(std::uint32_t window);
    Window describe(std::uint32_t window);

    ::xcb_connection_t *connection_ = nullptr;
    std::uint32_t root_ = 0;
};

} // namespace parv::plugin::testing
