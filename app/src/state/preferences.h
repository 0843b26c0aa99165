#pragma once

namespace nuvora {

class PreferencesStore;

// The process-wide settings file ("shared_preferences.json" under the home
// folder), its WebDAV password in the process-wide secret store; created on
// first use.
PreferencesStore& preferences();

} // namespace nuvora
