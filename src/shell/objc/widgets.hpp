#pragma once
// The small widget factory both windows are built from, with colours, fonts, drawing helpers,
// the alert and the application menu.
// Every function here runs on the main thread, inside an autorelease pool.

#include <cstdint>
#include <string>

#include "shell/geometry.hpp"
#include "shell/objc/runtime.hpp"
#include "shell/palette.hpp"

namespace wendlo::shell::objc {

// An autoreleased NSString holding text's UTF-8 bytes.
id nsstring(const std::string& text);
// The UTF-8 text of an NSString; empty for nil or a string without UTF-8 form.
std::string fromNSString(id string);

id nsRGB(rgb color);
id nsFont(bool bold, double size);
// The fixed-width font of text fields: "Menlo" where it exists, else the user's fixed-pitch font.
id nsFixedFont(double size);

// Widths and heights below 1 become 1: a view never gets an empty frame. Nil is ignored.
void nsSetFrame(id view, nsRect frame);
// A selectable, borderless label; color nil keeps the default text colour.
id nsLabel(const std::string& text, bool bold, const rgb* color, double size);
id nsField(bool editable);
id nsButton(const std::string& title, id target, SEL action);
id nsCheckbox(const std::string& title, id target, SEL action);
void nsSetChecked(id button, bool on);
bool nsChecked(id button);
// A rounded card under everything added to parent later. Without layers (GNUstep) the card
// stays transparent and the parent paints it (paintCards).
id nsCard(id parent);
bool cardHasLayer(id card);
void nsSetText(id control, const std::string& text);
std::string nsText(id control);

// Blocks until the user dismisses it.
void nsAlert(const std::string& title, const std::string& text);
void installMainMenu(id application);

// An event's position in a view's coordinates (flipped views: y downwards from the top).
nsPoint eventPoint(id view, id event);

// Drawing inside drawRect:.
void fillRect(nsRect rect, rgb color);
void fillRoundedRect(nsRect rect, double radius, rgb color);
// In the default font of string drawing.
void drawText(const std::string& text, nsPoint at, rgb color);

}  // namespace wendlo::shell::objc
