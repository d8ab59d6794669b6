// Loading a server plug-in bundle as the audio server does: information file, factory, interface, Initialize.

#include "server/DriverBundle.h"

#include <QFile>
#include <QVariantMap>
#include <QXmlStreamReader>

#include <cstring>
#include <dlfcn.h>

#ifndef PARV_AUDIO_DRIVER_BUNDLE
// Turns a bundle directory into a running driver. The information file is parsed into nested Qt
// maps, lists and strings, the factory's name is looked up in them, and the module is opened so
// that the factory can be found by that name and called. Each stage needs the result of the one
// before. A failure before the module is open just returns, and a later one closes the module
// first. A load that succeeds hands module and driver to a LoadedDriver, which unloadDriverBundle
// takes apart in reverse order.
#define PARV_AUDIO_DRIVER_BUNDLE ""
#endif

namespace parv::platform::server {

namespace {

// Serves twice: as text it is the key looked up in the information file, an exact match down to
// upper case and hyphens, and as bytes it tells the factory which type is wanted.
constexpr char kServerPlugInType[] = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

// One value of a property list: dict, array or string (other leaf types read as their text).
QVariant readValue(QXmlStreamReader &xml)
{
    // The reader must stand on the value's start element. Each branch leaves it on the matching
    // end element, so the loops below go on with the next sibling.
    const QString tag = xml.name().toString();
    if (tag == QLatin1String("dict")) {
        // Keys and values are siblings in the file, so the last key read is kept until its value
        // arrives. A repeated key replaces the earlier value.
        QVariantMap map;
        QString key;
        while (xml.readNextStartElement()) {
            if (xml.name() == QLatin1String("key"))
                key = xml.readElementText();
            else
                map.insert(key, readValue(xml));
        }
        return map;
    }
    if (tag == QLatin1String("array")) {
        QVariantList list;
        while (xml.readNextStartElement())
            list.append(readValue(xml));
        return list;
    }
    // A leaf without text, such as a true element, gives an empty string. A child element inside a
    // leaf raises a reader error, which readInformation reports.
    return xml.readElementText();
}

bool readInformation(const QString &path, QVariantMap &information, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("no information file at ") + path;
        return false;
    }
    QXmlStreamReader xml(&file);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist") || !xml.readNextStartElement()
        || xml.name() != QLatin1String("dict")) {
        error = QStringLiteral("the information file is not a property list: ") + path;
        return false;
    }
    information = readValue(xml).toMap();
    // Broken XML ends the loops of readValue early with a partial map, so the error is asked for
    // only after the whole read.
    if (xml.hasError()) {
        error = QStringLiteral("the information file is not a property list: ") + xml.errorString();
        return false;
    }
    return true;
}

// Packs two hex digits into each byte, high half first, and skips hyphens. For the digits 3A, the
// 3 gives 0x03, then A gives 10 and the byte becomes 0x3A. The characters are not checked, so the
// text must be a well-formed UUID.
CFUUIDBytes uuidBytes(const char *text)
{
    CFUUIDBytes bytes{};
    int n = 0;
    for (const char *p = text; *p && n < 32; ++p) {
        if (*p == '-')
            continue;
        const int digit = *p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10;
        bytes.byte[n / 2] = std::uint8_t(bytes.byte[n / 2] << 4 | digit);
        ++n;
    }
    return bytes;
}

} // namespace

QString builtDriverBundle()
{
    // QStringLiteral needs a literal, so the build has to define the macro with its quotes
    // included.
    return QStringLiteral(PARV_AUDIO_DRIVER_BUNDLE);
}

bool loadDriverBundle(const QString &path, const QString &bundleId, AudioServerPlugInHostRef host,
    LoadedDriver &loaded, QString &error)
{
    // After a failed load the caller finds loaded testing false. This drops old pointers without
    // releasing them, so a driver still held here must be unloaded first.
    loaded = {};
    QVariantMap information;
    if (!readInformation(path + QStringLiteral("/Contents/Info.plist"), information, error))
        return false;
    // Compared before dlopen, because opening a module can already run its code.
    if (information.value(QStringLiteral("CFBundleIdentifier")).toString() != bundleId) {
        error = QStringLiteral("the bundle at ") + path + QStringLiteral(" is not ") + bundleId;
        return false;
    }
    // Two lookups: the type gives a list of factory ids, of which the first is used, and that id
    // gives the name of the exported function. A missing entry yields an empty value at each step
    // and ends in the check below.
    const QVariantList factories =
        information.value(QStringLiteral("CFPlugInTypes")).toMap().value(QLatin1String(kServerPlugInType)).toList();
    const QString factoryId = factories.isEmpty() ? QString() : factories.first().toString();
    const QString factoryName =
        information.value(QStringLiteral("CFPlugInFactories")).toMap().value(factoryId).toString();
    const QString executable = information.value(QStringLiteral("CFBundleExecutable")).toString();
    // The executable is appended to Contents/MacOS as a single path component, hence no slash.
    if (factoryName.isEmpty() || executable.isEmpty() || executable.contains(QLatin1Char('/'))) {
        error = QStringLiteral("the bundle ") + bundleId + QStringLiteral(" names no audio server plug-in factory");
        return false;
    }
    const QByteArray modulePath = (path + QStringLiteral("/Contents/MacOS/") + executable).toLocal8Bit();
    // RTLD_NOW resolves the module's functions here, so a missing one is reported as a load
    // failure instead of surfacing at a later call. RTLD_LOCAL keeps its symbols out of the lookup
    // for other modules.
    void *module = dlopen(modulePath.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        error = QStringLiteral("the module of ") + bundleId + QStringLiteral(" does not load: ") + QString::fromLocal8Bit(dlerror());
        return false;
    }
    // Every failure after a successful dlopen leaves through here, so the module is closed exactly
    // once.
    auto fail = [&](const QString &message) {
        dlclose(module);
        error = message;
        return false;
    };
    auto factory = reinterpret_cast<AudioServerPlugInFactory>(dlsym(module, factoryName.toLatin1().constData()));
    if (!factory)
        return fail(QStringLiteral("the module of ") + bundleId + QStringLiteral(" has no factory ") + factoryName);
    const CFUUIDBytes type = uuidBytes(kServerPlugInType);
    void *unknown = factory(kCFAllocatorDefault, &type);
    if (!unknown)
        return fail(QStringLiteral("the factory of ") + bundleId + QStringLiteral(" made no audio server plug-in"));
    // The factory returns a pointer to an object whose first member points to its function table,
    // so one dereference gives the table, while the calls still take the object itself.
    auto *iunknown = *static_cast<AudioServerPlugInDriverInterface **>(unknown);
    void *found = nullptr;
    if (iunknown->QueryInterface(unknown, kAudioServerPlugInDriverInterfaceUUID, &found) != 0 || !found)
        return fail(QStringLiteral("the plug-in ") + bundleId + QStringLiteral(" has no driver interface"));
    auto driver = static_cast<AudioServerPlugInDriverRef>(found);
    // The driver may keep host and call it from here on, so the table must be complete and outlive
    // the driver. On refusal Release comes before fail, since its code lies in the module that
    // fail closes.
    if (const OSStatus status = (*driver)->Initialize(driver, host); status != 0) {
        (*driver)->Release(driver);
        return fail(QStringLiteral("the driver ") + bundleId + QStringLiteral(" refused to initialize: ")
            + QString::number(status));
    }
    loaded = LoadedDriver{module, driver, bundleId};
    return true;
}

void unloadDriverBundle(LoadedDriver &loaded)
{
    // Release runs code inside the module, so it must come before dlclose.
    if (loaded.driver)
        (*loaded.driver)->Release(loaded.driver);
    if (loaded.module)
        dlclose(loaded.module);
    // Makes a second unload do nothing.
    loaded = {};
}

} // namespace parv::platform::server
