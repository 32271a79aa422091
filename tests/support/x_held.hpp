#pragma once
// What an X server holds down, as a test's own connection sees it.

typedef struct _XDisplay Display;

namespace wendlo::testing {

// Whether any key or mouse button 1–3 is held down on the server.
bool anythingHeld(Display* display);

}  // namespace wendlo::testing
