// A stored or imported session document: strict decoding with the legacy repairs, and the import path.

#include "FuzzSupport.h"

#include "session/SessionModel.h"

using parv::engine::SessionModel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    parv::fuzz::initialiseApplication();
    QString error;
    SessionModel stored;
    if (stored.loadBytes(parv::fuzz::bytesOf(data, size), error)) {
        // What was accepted loads again unchanged.
        SessionModel again;
        if (!again.load(stored.document(), error) || again.document() != stored.document())
            __builtin_trap();
    }
    SessionModel imported;
    imported.loadImported(parv::fuzz::objectOf(data, size), error, false);
    return 0;
}
