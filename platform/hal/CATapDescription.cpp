// The tap description stand-in: a payload of the CF runtime's opaque objects, so CFRetain and CFRelease
// count its references wherever it travels.

#include "hal/CATapDescription.h"

#include <QUuid>

// The object and its CF reference are made as a pair: the reference carries this object as payload
// and is given destroy along with it. Each description also starts with a fresh upper-case UUID,
// which setUUID can replace.
CATapDescription::CATapDescription()
    : ref(ParvObjectCreate(this, &CATapDescription::destroy)),
      uuidText(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())
{
}

void CATapDescription::destroy(void *payload)
{
    delete static_cast<CATapDescription *>(payload);
}

CATapDescription *CATapDescription::initStereoMixdownOfProcesses(std::vector<AudioObjectID> processes)
{
    auto *d = new CATapDescription;
    d->processList = std::move(processes);
    return d;
}

CATapDescription *CATapDescription::initExcludingProcesses(std::vector<AudioObjectID> processes,
    const QString &deviceUID, UInt32 stream)
{
    auto *d = new CATapDescription;
    d->processList = std::move(processes);
    d->exclusive = true;
    // mixdown starts out true, so it is cleared here; the stereo initialiser relies on the
    // defaults.
    d->mixdown = false;
    d->device = deviceUID;
    d->streamIndex = stream;
    return d;
}

CATapDescription *CATapDescription::fromReference(CFTypeRef reference)
{
    return static_cast<CATapDescription *>(ParvObjectPayload(reference));
}

CATapDescription *CATapDescription::copy() const
{
    auto *d = new CATapDescription;
    const CFTypeRef own = d->ref;
    *d = *this;
    // The assignment above also overwrote ref with the source's reference. Without this line,
    // releasing the copy would count against the original.
    d->ref = own;
    return d;
}

CATapDescription *CATapDescription::retain()
{
    CFRetain(ref);
    return this;
}

void CATapDescription::release()
{
    CFRelease(ref);
}
