#include "state/preferences.h"

#include "common/app_path.h"
#include "storage/preferences_store.h"
#include "storage/secret_store_choice.h"

namespace nuvora {

PreferencesStore& preferences() {
    // Never destroyed: operations still queued at exit must not meet a dead store.
    static auto* instance = new PreferencesStore(appPath().sharedPreferencesPath(), secretStore());
    return *instance;
}

} // namespace nuvora
