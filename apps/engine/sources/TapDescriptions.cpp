// The capture's Core Audio descriptions, literal names and keys.

#include "sources/TapDescriptions.h"

#include "system/SystemVersion.h"

#include <QUuid>

namespace parv::platform::capture {

namespace {

// Applies the settings that both kinds of tap share. It returns the pointer it was given, so the
// caller's single reference passes straight through.
CATapDescription *finish(CATapDescription *d, const char *name)
{
    d->setName(QString::fromUtf8(name));
    d->setPrivate(true);
    d->setMuteBehavior(CATapMutedWhenTapped);
    if (systemVersionAtLeast(26, 0))
        d->setProcessRestoreEnabled(false);
    return d;
}

// Follows the Core Foundation create rule: the caller owns the returned string and must release it
// or hand it to put().
CFStringRef text(const QString &value)
{
    return CFStringCreateWithCString(nullptr, value.toUtf8().constData(), kCFStringEncodingUTF8);
}

// Takes over the caller's reference to the value. The dictionary retains key and value through its
// callbacks, so after both releases it alone keeps them alive. The value must not be null, since
// CFRelease does not accept null.
void put(CFMutableDictionaryRef d, const char *key, CFTypeRef owned)
{
    CFStringRef k = text(QString::fromLatin1(key));
    CFDictionarySetValue(d, k, owned);
    CFRelease(k);
    CFRelease(owned);
}

// Gives 1 or 0 as a 32-bit CFNumber rather than a CFBoolean, with one reference for put() to
// consume.
CFTypeRef flag(bool value)
{
    const std::int32_t v = value ? 1 : 0;
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
}

} // namespace

CATapDescription *selectedProcessTapDescription(const std::vector<AudioObjectID> &objects)
{
    return finish(CATapDescription::initStereoMixdownOfProcesses(objects), SelectedTapName);
}

CATapDescription *globalSystemTapDescription(const std::vector<AudioObjectID> &excluded, const QString &deviceUid)
{
    return finish(CATapDescription::initExcludingProcesses(excluded, deviceUid, 0), SystemTapName);
}

CFDictionaryRef captureAggregateDescription(const QString &aggregateUid, const QByteArray &tapUid)
{
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, kCFTypeDictionaryKeyCallBacks,
        kCFTypeDictionaryValueCallBacks);
    put(d, "name", text(QString::fromUtf8(AggregateName)));
    put(d, "uid", text(aggregateUid));
    put(d, "private", flag(true));
    put(d, "tapautostart", flag(false));
    CFMutableDictionaryRef tap = CFDictionaryCreateMutable(nullptr, 0, kCFTypeDictionaryKeyCallBacks,
        kCFTypeDictionaryValueCallBacks);
    put(tap, "uid", text(QString::fromUtf8(tapUid)));
    put(tap, "drift", flag(true));
    CFMutableArrayRef taps = CFArrayCreateMutable(nullptr, 0, kCFTypeArrayCallBacks);
    CFArrayAppendValue(taps, tap);
    // The array has retained the tap dictionary, so this drops the local reference. The array
    // itself needs no release here because put() consumes it, which leaves the caller one
    // reference to release for the whole tree.
    CFRelease(tap);
    put(d, "taps", taps);
    return d;
}

// A fresh UID for each call lets a replacement aggregate exist beside the old one until the swap.
QString newAggregateUid()
{
    return QString::fromLatin1(AggregateUidPrefix) + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

} // namespace parv::platform::capture
