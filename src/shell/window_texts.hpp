#pragma once
// The texts the windows show and the rules behind the main window's fields.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "engine/config/config_store.hpp"

namespace wendlo::shell {

// The host status line: while listening, prefixed with "● Online  •  " unless the status
// already says "online" in any letter case.
std::string hostStatusLine(const std::string& status, bool listening);

// The port typed into the port field, or the default port when it is not a number from 1 to 65535.
int listenPortFromField(std::string_view field);

// A relay address as the relay field shows it: the private token after "#" is never displayed.
std::string relayFieldText(std::string_view relayURL);

// Stores the relay field into the configuration when the user changed it. A blank field stores
// the build's built-in address (when it has one); the field as shown stores nothing, so that a
// private token of the stored, managed or built-in address is never copied from the field.
Error saveRelay(engine::ConfigStore& store, std::string_view field, const std::string& builtInRelay);

// The session window's title and its one-line header for the connected computer's name.
std::string sessionWindowTitle(const std::string& name);
std::string sessionHeader(const std::string& name);

// The footer line, ending in " · " and makerAddress (a build setting) when it is set.
std::string footerText(const std::string& makerAddress);

}  // namespace wendlo::shell
