#include "accessibility_bus.h"

#include <xcb/xcb.h>

#include <QMetaObject>
#include <QObject>
#include <QVersionNumber>
#include <QtGlobal>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace {

bool isSetAndNotEmpty(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value;
}

// Where libdbus, and with it the toolkit, looks for the session bus: the
// address in DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in
// XDG_RUNTIME_DIR. pkexec passes on neither.
bool hasSessionBus()
{
    if (isSetAndNotEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    if (!isSetAndNotEmpty("XDG_RUNTIME_DIR"))
        return false;
    const std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/bus";
    struct stat status {};
    return ::stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using ReplyPointer = std::unique_ptr<Reply, FreeReply>;

xcb_window_t rootWindow(xcb_connection_t* connection, int screenNumber)
{
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (; screens.rem > 0 && screenNumber > 0; --screenNumber)
        xcb_screen_next(&screens);
    return screens.rem > 0 ? screens.data->root : xcb_window_t{XCB_WINDOW_NONE};
}

// The root window's AT_SPI_BUS property, a STRING, as at-spi2-core's bus
// launcher sets it and libatspi reads it.
std::optional<std::string> displaysAccessibilityBus()
{
    if (!isSetAndNotEmpty("DISPLAY"))
        return std::nullopt;
    int screenNumber = 0;
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(nullptr, &screenNumber), xcb_disconnect);
    if (xcb_connection_has_error(connection.get()))
        return std::nullopt;
    static constexpr char atomName[] = "AT_SPI_BUS";
    const ReplyPointer<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        connection.get(), xcb_intern_atom(connection.get(), true, std::strlen(atomName), atomName), nullptr));
    const xcb_window_t root = rootWindow(connection.get(), screenNumber);
    if (!atom || atom->atom == XCB_ATOM_NONE || root == XCB_WINDOW_NONE)
        return std::nullopt;
    // An address is a line of text; 4 KiB is far more than any needs.
    const ReplyPointer<xcb_get_property_reply_t> property(xcb_get_property_reply(
        connection.get(),
        xcb_get_property(connection.get(), false, root, atom->atom, XCB_ATOM_STRING, 0, 1024), nullptr));
    if (!property || property->type != XCB_ATOM_STRING || property->format != 8)
        return std::nullopt;
    const int length = xcb_get_property_value_length(property.get());
    if (length <= 0)
        return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(property.get())),
                       static_cast<std::size_t>(length));
}

} // namespace

void pointToolkitAtDisplaysAccessibilityBus()
{
    if (isSetAndNotEmpty("AT_SPI_BUS_ADDRESS") || hasSessionBus())
        return;
    if (const auto address = displaysAccessibilityBus())
        ::setenv("AT_SPI_BUS_ADDRESS", address->c_str(), 1);
}

void tellToolkitsBridgeOfAccessibilityBus()
{
    // As Qt itself holds the bus enabled: when AT_SPI_BUS_ADDRESS is set.
    if (!isSetAndNotEmpty("AT_SPI_BUS_ADDRESS"))
        return;
    // The Qt that runs, not the one built with: a package built with Qt 6.4
    // also runs with a later one, which publishes the application itself.
    if (QVersionNumber::fromString(QString::fromLatin1(qVersion())) >= QVersionNumber(6, 8))
        return;
    // The bridge is reached through QSpiAccessibleBridge::instance(), which
    // only Qt's private headers declare, looked up by its name in the Qt
    // that runs, so that the program stays bound to Qt's public ABI alone.
    // Its result is a QObject first (its first base), and only a
    // QSpiAccessibleBridge is told, by its public slot's name.
    using Instance = QObject* (*)();
    void* symbol = ::dlsym(RTLD_DEFAULT, "_ZN20QSpiAccessibleBridge8instanceEv");
    if (!symbol)
        return;
    QObject* bridge = reinterpret_cast<Instance>(symbol)();
    if (bridge && bridge->inherits("QSpiAccessibleBridge"))
        QMetaObject::invokeMethod(bridge, "enabledChanged", Qt::DirectConnection, Q_ARG(bool, true));
}
