/*
 * Looks at an X display from outside the program under test: finds a top-level window by its exact
 * title, reports its size and whether that size is fixed, and asks it to close. The constructor
 * opens the connection the other methods share; when that fails connection_ stays unset, and find
 * and requestClose return empty-handed. Requests here wait for their replies, and each reply is
 * freed by the method that asked.
 */
#include "X11Windows.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace parv::plugin::testing {

X11Windows::X11Windows(std::string const &display)
{
    xcb_connection_t *connection = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns an object even on failure, and that too must be released with
    // xcb_disconnect.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return;
    }
    connection_ = connection;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

X11Windows::~X11Windows()
{
    if (connection_)
        xcb_disconnect(connection_);
}

std::uint32_t X11Windows::atom(char const *name)
{
    // The 0 asks the server to create a missing atom, so a result of 0 means the request failed.
    xcb_intern_atom_reply_t *reply
        = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    std::uint32_t const value = reply ? reply->atom : 0;
    std::free(reply);
    return value;
}

std::string X11Windows::title(std::uint32_t window)
{
    // The length counts 4-byte units, so at most 1024 bytes of title are read. The value has no
    // terminating zero and is copied by length. A window without the property, or already gone,
    // gives an empty text.
    xcb_get_property_reply_t *reply = xcb_get_property_reply(connection_,
        xcb_get_property(connection_, 0, window, atom("_NET_WM_NAME"), XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    std::string text;
    if (reply)
        text.assign(static_cast<char const *>(xcb_get_property_value(reply)), std::size_t(xcb_get_property_value_length(reply)));
    std::free(reply);
    return text;
}

X11Windows::Window X11Windows::describe(std::uint32_t window)
{
    Window found;
    found.id = window;
    if (xcb_get_geometry_reply_t *geometry
        = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr)) {
        found.width = geometry->width;
        found.height = geometry->height;
        std::free(geometry);
    }
    // WM_SIZE_HINTS: flags, x, y, width, height, min width, min height, max width, max height, ...
    xcb_get_property_reply_t *hints = xcb_get_property_reply(connection_,
        xcb_get_property(connection_, 0, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18), nullptr);
    // The entries up to v[8] are read, so nine 32-bit words, 36 bytes, must be present.
    if (hints && xcb_get_property_value_length(hints) >= 9 * 4) {
        auto const *v = static_cast<std::uint32_t const *>(xcb_get_property_value(hints));
        std::uint32_t const minAndMax = 16 | 32;
        // 16 and 32 flag a given minimum and maximum size. Flags 48 with both sizes 400 by 300
        // means fixed; equal sizes without both flags do not count.
        found.fixedSize = (v[0] & minAndMax) == minAndMax && v[5] == v[7] && v[6] == v[8];
    }
    std::free(hints);
    return found;
}

X11Windows::Window X11Windows::find(std::string const &wanted, int timeoutMs)
{
    if (!connection_)
        return {};
    // Only the 20 ms sleeps are counted: a timeout of 50 looks at 0, 20, 40 and 60, and a timeout
    // of 0 looks once. Only direct children of the root are searched.
    for (int waited = 0;; waited += 20) {
        if (xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr)) {
            xcb_window_t const *children = xcb_query_tree_children(tree);
            int const count = xcb_query_tree_children_length(tree);
            for (int i = 0; i < count; ++i) {
                if (title(children[i]) == wanted) {
                    // children points into tree, so the id is copied before the free.
                    std::uint32_t const id = children[i];
                    std::free(tree);
                    return describe(id);
                }
            }
            std::free(tree);
        }
        if (waited >= timeoutMs)
            return {};
        ::usleep(20000);
    }
}

bool X11Windows::requestClose(std::uint32_t window)
{
    if (!connection_ || window == 0)
        return false;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With no event mask the event goes to the client that created the window. It is only a
    // request: true means it was sent, not that the window closed.
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char const *>(&event));
    return xcb_flush(connection_) > 0;
}

} // namespace parv::plugin::testing
