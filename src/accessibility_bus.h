// Where the toolkit finds the screen readers' accessibility bus when the
// program runs without a session bus, as under pkexec.
#pragma once

// Call before the QApplication exists. When the program has no session bus
// and is not told an accessibility bus (AT_SPI_BUS_ADDRESS), the toolkit
// would find none, and no screen reader would reach the window. The X
// display names the bus of the user's session in its root window's
// AT_SPI_BUS property, where libatspi looks for GTK programs in the same
// case: this hands that address to the toolkit as AT_SPI_BUS_ADDRESS. With a
// session bus, without an X display, or without the property, it does
// nothing. It never fails: at worst the window stays unreachable, as before.
void pointToolkitAtDisplaysAccessibilityBus();

// Call once the event loop runs. Told an accessibility bus by
// AT_SPI_BUS_ADDRESS, Qt before 6.8 (as measured with Qt 6.4) connects to it
// and holds itself enabled there, but says so before its accessibility
// bridge listens: the bridge never publishes the application, and no screen
// reader lists it. This tells the bridge again. With Qt 6.8 or later, which
// publishes it, or without AT_SPI_BUS_ADDRESS, it does nothing.
void tellToolkitsBridgeOfAccessibilityBus();
