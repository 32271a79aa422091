/*
 * Builds and configures the AppKit controls, colours, fonts and strings used by the shell's
 * windows, and wraps the few fill and text calls that views make while drawing. Colours come from
 * rgb bytes scaled to 0–1 with full opacity, and strings pass through UTF-8 in both directions. A
 * control gets a target and an action only when both are given. The checkbox carries an attributed
 * title so that its colour and font come from here. The objects made only to build another one,
 * such as the title pieces or an alert after it runs, are released here.
 */
#include "shell/objc/widgets.hpp"

#include <algorithm>
#include <cstring>

#include "shell/objc/appkit.hpp"

namespace wendlo::shell::objc {
namespace {

// Maps a byte onto 0–1; for example, 255 gives 1.0 and 128 gives about 0.502.
double component(uint8_t value) { return static_cast<double>(value) / 255.0; }

// alloc then init, so the caller owns the result.
id newObject(Class cls) { return send<id>(send<id>(cls, "alloc"_sel), "init"_sel); }

// A nil target or a null action leaves the control without either, so it sends nothing when
// clicked.
void setTargetAction(id control, id target, SEL action) {
  if (target == nil || action == nullptr) return;
  send(control, "setTarget:"_sel, target);
  send(control, "setAction:"_sel, action);
}

// A one-entry dictionary that maps AppKit's foreground-colour attribute key to color, for text
// drawing and attributed strings.
id attributes(id color) {
  return send<id>("NSDictionary"_cls, "dictionaryWithObject:forKey:"_sel, color,
                  appKitString(AppKitString::ForegroundColorAttribute));
}

}  // namespace

// c_str() ends the text at its first NUL byte, so anything after an embedded NUL is dropped.
id nsstring(const std::string& text) { return send<id>("NSString"_cls, "stringWithUTF8String:"_sel, text.c_str()); }

// A nil string makes send() return nullptr, which yields an empty std::string.
std::string fromNSString(id string) {
  const char* bytes = send<const char*>(string, "UTF8String"_sel);
  return bytes != nullptr ? std::string(bytes) : std::string();
}

id nsRGB(rgb color) {
  return send<id>("NSColor"_cls, "colorWithCalibratedRed:green:blue:alpha:"_sel, component(color.red),
                  component(color.green), component(color.blue), 1.0);
}

id nsFont(bool bold, double size) {
  return send<id>("NSFont"_cls, bold ? "boldSystemFontOfSize:"_sel : "systemFontOfSize:"_sel, size);
}

// Uses the named fixed-width font, or the user's fixed-pitch font when that name yields nil.
id nsFixedFont(double size) {
  id font = send<id>("NSFont"_cls, "fontWithName:size:"_sel, nsstring("Menlo"), size);
  if (font == nil) font = send<id>("NSFont"_cls, "userFixedPitchFontOfSize:"_sel, size);
  return font;
}

// Each side is kept at least 1 point, so a layout width of 0 becomes 1.
void nsSetFrame(id view, nsRect frame) {
  frame.Size.Width = std::max(frame.Size.Width, 1.0);
  frame.Size.Height = std::max(frame.Size.Height, 1.0);
  send(view, "setFrame:"_sel, frame);
}

// A read-only, selectable label with no bezel, border or background; a null colour keeps AppKit's
// default text colour.
id nsLabel(const std::string& text, bool bold, const rgb* color, double size) {
  id label = newObject("NSTextField"_cls);
  send(label, "setStringValue:"_sel, nsstring(text));
  send(label, "setBezeled:"_sel, NO);
  send(label, "setBordered:"_sel, NO);
  send(label, "setEditable:"_sel, NO);
  send(label, "setSelectable:"_sel, YES);
  send(label, "setDrawsBackground:"_sel, NO);
  send(label, "setFont:"_sel, nsFont(bold, size));
  if (color != nullptr) send(label, "setTextColor:"_sel, nsRGB(*color));
  return label;
}

// Both editable and read-only fields share the fixed-width 15-point font and the palette's text
// and field colours.
id nsField(bool editable) {
  id field = newObject("NSTextField"_cls);
  send(field, "setEditable:"_sel, editable ? YES : NO);
  send(field, "setBezeled:"_sel, YES);
  send(field, "setBordered:"_sel, NO);
  send(field, "setSelectable:"_sel, YES);
  send(field, "setFont:"_sel, nsFixedFont(15));
  send(field, "setTextColor:"_sel, nsRGB(palette::kPrimaryText));
  send(field, "setBackgroundColor:"_sel, nsRGB(palette::kField));
  return field;
}

id nsButton(const std::string& title, id target, SEL action) {
  id button = newObject("NSButton"_cls);
  send(button, "setTitle:"_sel, nsstring(title));
  send(button, "setBezelStyle:"_sel, NSUInteger{1});  // rounded push button
  send(button, "setButtonType:"_sel, NSUInteger{7});  // momentary push-in
  setTargetAction(button, target, action);
  return button;
}

id nsCheckbox(const std::string& title, id target, SEL action) {
  id box = newObject("NSButton"_cls);
  send(box, "setTitle:"_sel, nsstring(title));
  send(box, "setButtonType:"_sel, NSUInteger{3});  // switch: a check box
  setTargetAction(box, target, action);
  id font = nsFont(false, 13);
  send(box, "setFont:"_sel, font);
  // Some AppKits draw the title black whatever the window's background: give it the
  // window's text colour so that it reads on the dark background everywhere.
  id attrs = send<id>(attributes(nsRGB(palette::kPrimaryText)), "mutableCopy"_sel);
  send(attrs, "setObject:forKey:"_sel, font, appKitString(AppKitString::FontAttribute));
  // alloc and init make titled owned here; the button keeps its own reference, so it is released
  // at once.
  id titled = send<id>(send<id>("NSAttributedString"_cls, "alloc"_sel), "initWithString:attributes:"_sel,
                       nsstring(title), attrs);
  send(box, "setAttributedTitle:"_sel, titled);
  send(titled, "release"_sel);
  send(attrs, "release"_sel);
  return box;
}

void nsSetChecked(id button, bool on) { send(button, "setState:"_sel, NSInteger{on ? 1 : 0}); }

// Any state other than 1, including a mixed state, reads as unchecked.
bool nsChecked(id button) { return send<NSInteger>(button, "state"_sel) == 1; }

// The card gets a layer with the card colour and 14-point corners only where the view supports
// layers and the colour supports CGColor; otherwise it stays a plain view, which cardHasLayer
// reports.
id nsCard(id parent) {
  id card = newObject("NSView"_cls);
  if (responds(card, "setWantsLayer:"_sel)) send(card, "setWantsLayer:"_sel, YES);
  id layer = responds(card, "layer"_sel) ? send<id>(card, "layer"_sel) : nil;
  id color = nsRGB(palette::kCard);
  if (layer != nil && responds(color, "CGColor"_sel)) {
    send(layer, "setBackgroundColor:"_sel, send<void*>(color, "CGColor"_sel));
    send(layer, "setCornerRadius:"_sel, 14.0);
  }
  send(parent, "addSubview:"_sel, card);
  return card;
}

bool cardHasLayer(id card) { return responds(card, "layer"_sel) && send<id>(card, "layer"_sel) != nil; }

void nsSetText(id control, const std::string& text) { send(control, "setStringValue:"_sel, nsstring(text)); }

std::string nsText(id control) { return fromNSString(send<id>(control, "stringValue"_sel)); }

void nsAlert(const std::string& title, const std::string& text) {
  id alert = newObject("NSAlert"_cls);
  send(alert, "setMessageText:"_sel, nsstring(title));
  send(alert, "setInformativeText:"_sel, nsstring(text));
  // runModal blocks until the alert is dismissed, and which button closed it is ignored.
  send<NSInteger>(alert, "runModal"_sel);
  send(alert, "release"_sel);
}

// The first item of the menu bar carries the application menu, which holds only Quit. It has no
// target, so terminate: goes to the responder chain.
void installMainMenu(id application) {
  id bar = send<id>("NSMenu"_cls, "new"_sel);
  id item = send<id>("NSMenuItem"_cls, "new"_sel);
  send(bar, "addItem:"_sel, item);
  id appMenu = send<id>("NSMenu"_cls, "new"_sel);
  id quit = send<id>(send<id>("NSMenuItem"_cls, "alloc"_sel), "initWithTitle:action:keyEquivalent:"_sel,
                     nsstring("Quit Zarvik Wendlo"), "terminate:"_sel, nsstring("q"));
  send(appMenu, "addItem:"_sel, quit);
  send(item, "setSubmenu:"_sel, appMenu);
  send(application, "setMainMenu:"_sel, bar);
}

// locationInWindow is in window coordinates; a nil fromView converts from the window into this
// view's coordinates.
nsPoint eventPoint(id view, id event) {
  return send<nsPoint>(view, "convertPoint:fromView:"_sel, send<nsPoint>(event, "locationInWindow"_sel), nil);
}

// setFill changes the current graphics context, so this and the next two helpers only work inside
// drawing code.
void fillRect(nsRect rect, rgb color) {
  send(nsRGB(color), "setFill"_sel);
  send("NSBezierPath"_cls, "fillRect:"_sel, rect);
}

void fillRoundedRect(nsRect rect, double radius, rgb color) {
  send(nsRGB(color), "setFill"_sel);
  id path = send<id>("NSBezierPath"_cls, "bezierPathWithRoundedRect:xRadius:yRadius:"_sel, rect, radius, radius);
  send(path, "fill"_sel);
}

// The attributes set just the colour, so the text uses AppKit's default font.
void drawText(const std::string& text, nsPoint at, rgb color) {
  send(nsstring(text), "drawAtPoint:withAttributes:"_sel, at, attributes(nsRGB(color)));
}

}  // namespace wendlo::shell::objc
