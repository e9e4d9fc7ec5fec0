// The data folder's owner and rules as the installer's checks see them in
// tests: Wine reports every file as its user's, with rules made from its
// mode, and keeps neither the owner nor the rules a folder is made with.
#pragma once

#include <string>

#include "platform/service_files.hpp"

namespace norva::test {

// inspect_data_dir, except that on Windows a folder the user owns reads as
// the installer makes it (owned by Administrators, with the data folder's
// rules).
inline Result<DataDirFacts, PlatformError> data_dir_as_kept(const DataDirHandle& dir) {
    DataDirFacts facts = NORVA_TRY(inspect_data_dir(dir));
#ifdef _WIN32
    if (facts.owner == DataDirOwner::ProcessUser) {
        facts.owner = DataDirOwner::Administrators;
        facts.owner_name = "S-1-5-32-544";
        facts.protected_rules = facts.directory;
        if (facts.directory) facts.rules = std::string(DATA_DIR_SDDL);
    }
#endif
    return facts;
}

}  // namespace norva::test
