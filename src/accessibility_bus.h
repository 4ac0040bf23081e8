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
