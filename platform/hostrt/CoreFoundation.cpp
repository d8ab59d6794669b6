// Our CoreFoundation subset: heap objects with an atomic reference count. One copy per process (a shared
// library), so objects cross between the HAL simulator and a loaded driver module.

#include "hal/CoreFoundation.h"


#include <QString>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Goes up in the CFObject constructor and down in its destructor. Relaxed order is enough because
// the number guards no other data.
std::atomic<long> liveObjects{0};

// as() picks its static_cast by these values, so each object struct must pass its own to the
// CFObject constructor. None is 0, which CFGetTypeID returns for null.
enum TypeIds : CFTypeID { StringType = 7, NumberType = 22, ArrayType = 19, DictionaryType = 18, ObjectType = 1 };

// Base of every object behind a CF reference. It starts with one reference, which belongs to
// whoever created it, and the virtual destructor lets CFRelease delete any kind through this type.
struct CFObject {
    explicit CFObject(CFTypeID type) : type(type) { liveObjects.fetch_add(1, std::memory_order_relaxed); }
    virtual ~CFObject() { liveObjects.fetch_sub(1, std::memory_order_relaxed); }
    std::atomic<long> references{1};
    const CFTypeID type;
    bool constant = false; // owned by the runtime: retain and release do nothing
};

struct StringObject final : CFObject {
    explicit StringObject(std::string utf8) : CFObject(StringType), utf8(std::move(utf8)) {}
    std::string utf8;
};

struct NumberObject final : CFObject {
    NumberObject(bool isFloat, std::int64_t integer, double real)
        : CFObject(NumberType), isFloat(isFloat), integer(integer), real(real) {}
    bool isFloat;
    std::int64_t integer;
    double real;
};

struct ArrayObject final : CFObject {
    ArrayObject() : CFObject(ArrayType) {}
    ~ArrayObject() override
    {
        // Gives back the reference CFArrayAppendValue took for each element; an element held
        // nowhere else is deleted here, and so on down nested containers.
        for (const void *value : values)
            CFRelease(value);
    }
    std::vector<const void *> values;
};

struct DictionaryObject final : CFObject {
    DictionaryObject() : CFObject(DictionaryType) {}
    ~DictionaryObject() override
    {
        for (auto &[key, value] : entries) {
            CFRelease(key);
            CFRelease(value);
        }
    }
    // Searched from front to back with sameKey. CFDictionarySetValue replaces on a match, so no
    // two entries have equal keys.
    std::vector<std::pair<const void *, const void *>> entries;
};

// An object of the Objective-C stand-ins: a payload freed with the last reference.
struct OpaqueObject final : CFObject {
    OpaqueObject(void *payload, void (*destroy)(void *)) : CFObject(ObjectType), payload(payload), destroy(destroy) {}
    // Called without a check, so destroy must not be null, even for a null payload.
    ~OpaqueObject() override { destroy(payload); }
    void *payload;
    void (*destroy)(void *);
};

// Valid only for a pointer that was a CFObject * before it became a CF reference, which is why the
// Create functions cast to CFObject * first.
CFObject *object(CFTypeRef cf)
{
    return static_cast<CFObject *>(const_cast<void *>(cf));
}

// Returns null for a null reference or one of another type, which lets the accessors below answer
// 0 or null instead of misreading an object. The type argument has to be the one T's constructor
// passes.
template <class T>
T *as(CFTypeRef cf, CFTypeID type)
{
    return cf && object(cf)->type == type ? static_cast<T *>(object(cf)) : nullptr;
}

// Strings match by text, so a value stored under a created "uid" is found with CFSTR("uid"). Other
// keys match by identity alone: two number objects both holding 5 are different keys.
bool sameKey(const void *a, const void *b)
{
    if (a == b)
        return true;
    const auto *sa = as<StringObject>(a, StringType);
    const auto *sb = as<StringObject>(b, StringType);
    return sa && sb && sa->utf8 == sb->utf8;
}

} // namespace

extern "C" {

CFTypeRef CFRetain(CFTypeRef cf)
{
    // Relaxed order is enough for taking a reference: the caller already holds one, so the object
    // cannot go away meanwhile.
    if (cf && !object(cf)->constant)
        object(cf)->references.fetch_add(1, std::memory_order_relaxed);
    return cf;
}

// fetch_sub returns the count from before the subtraction, so 1 means this was the last reference.
void CFRelease(CFTypeRef cf)
{
    // acq_rel: the last release must see every write made through other references before deleting.
    if (cf && !object(cf)->constant && object(cf)->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete object(cf);
}

CFIndex CFGetRetainCount(CFTypeRef cf)
{
    // A constant string stays at 1 however often it is retained. For other objects the number may
    // be out of date as soon as it is read if other threads share them.
    return cf ? object(cf)->references.load(std::memory_order_relaxed) : 0;
}

CFTypeID CFGetTypeID(CFTypeRef cf)
{
    return cf ? object(cf)->type : 0;
}

CFTypeID CFStringGetTypeID() { return StringType; }
CFTypeID CFNumberGetTypeID() { return NumberType; }
CFTypeID CFArrayGetTypeID() { return ArrayType; }
CFTypeID CFDictionaryGetTypeID() { return DictionaryType; }

// The new object takes over the payload: its last release hands it to destroy, so the caller must
// not free it as well.
CFTypeRef ParvObjectCreate(void *payload, void (*destroy)(void *))
{
    return static_cast<CFObject *>(new OpaqueObject(payload, destroy));
}

void *ParvObjectPayload(CFTypeRef cf)
{
    auto *o = as<OpaqueObject>(cf, ObjectType);
    return o ? o->payload : nullptr;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char *cStr, CFStringEncoding encoding)
{
    if (!cStr || encoding != kCFStringEncodingUTF8)
        return nullptr;
    // The text is copied, so cStr may be freed after the call.
    return reinterpret_cast<CFStringRef>(static_cast<CFObject *>(new StringObject(cStr)));
}

CFStringRef __CFStringMakeConstantString(const char *cStr)
{
    // One immortal string per text for the process: it outlives any module that handed it out.
    static std::mutex mutex;
    static std::map<std::string, StringObject *> *table = new std::map<std::string, StringObject *>;
    if (!cStr)
        return nullptr;
    std::lock_guard lock(mutex);
    // operator[] adds a null slot for a text seen for the first time, and the reference lets the
    // new string be stored without a second lookup. The lock is held throughout, so two threads
    // asking for one text get the same object.
    StringObject *&s = (*table)[cStr];
    if (!s) {
        s = new StringObject(cStr);
        s->constant = true;
        liveObjects.fetch_sub(1, std::memory_order_relaxed); // never freed: not a leak to count
    }
    return reinterpret_cast<CFStringRef>(static_cast<CFObject *>(s));
}

CFIndex CFStringGetLength(CFStringRef str)
{
    const auto *s = as<StringObject>(str, StringType);
    // The stored bytes are UTF-8, so they are converted to be counted: "é" is 2 bytes but 1 unit,
    // and an emoji of 4 bytes is 2 units.
    return s ? CFIndex(QString::fromUtf8(s->utf8.data(), qsizetype(s->utf8.size())).size()) : 0;
}

unsigned char CFStringGetCString(CFStringRef str, char *buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    const auto *s = as<StringObject>(str, StringType);
    // bufferSize must leave room for the terminating zero: "uid" needs 4. A buffer that is too
    // small gets nothing written, not a shortened text.
    if (!s || !buffer || encoding != kCFStringEncodingUTF8 || CFIndex(s->utf8.size()) + 1 > bufferSize)
        return 0;
    std::memcpy(buffer, s->utf8.data(), s->utf8.size());
    buffer[s->utf8.size()] = 0;
    return 1;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void *valuePtr)
{
    if (!valuePtr)
        return nullptr;
    NumberObject *n = nullptr;
    if (type == kCFNumberSInt32Type)
        n = new NumberObject(false, *static_cast<const std::int32_t *>(valuePtr), 0);
    else if (type == kCFNumberSInt64Type)
        n = new NumberObject(false, *static_cast<const std::int64_t *>(valuePtr), 0);
    else if (type == kCFNumberFloat64Type)
        n = new NumberObject(true, 0, *static_cast<const double *>(valuePtr));
    return n ? reinterpret_cast<CFNumberRef>(static_cast<CFObject *>(n)) : nullptr;
}

unsigned char CFNumberGetValue(CFNumberRef number, CFNumberType type, void *valuePtr)
{
    const auto *n = as<NumberObject>(number, NumberType);
    if (!n || !valuePtr)
        return 0;
    // Either stored form can be read as any supported type. Reading a real as an integer drops the
    // fraction and still returns 1: 44100.7 comes back as 44100.
    const double real = n->isFloat ? n->real : double(n->integer);
    const std::int64_t integer = n->isFloat ? std::int64_t(n->real) : n->integer;
    if (type == kCFNumberSInt32Type)
        *static_cast<std::int32_t *>(valuePtr) = std::int32_t(integer);
    else if (type == kCFNumberSInt64Type)
        *static_cast<std::int64_t *>(valuePtr) = integer;
    else if (type == kCFNumberFloat64Type)
        *static_cast<double *>(valuePtr) = real;
    else
        return 0;
    return 1;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const void *)
{
    return reinterpret_cast<CFMutableArrayRef>(static_cast<CFObject *>(new ArrayObject));
}

void CFArrayAppendValue(CFMutableArrayRef array, const void *value)
{
    // The array takes a reference of its own, so the caller still has to release the one it holds.
    // Null values are not stored.
    if (auto *a = as<ArrayObject>(array, ArrayType); a && value)
        a->values.push_back(CFRetain(value));
}

CFIndex CFArrayGetCount(CFArrayRef array)
{
    const auto *a = as<ArrayObject>(array, ArrayType);
    return a ? CFIndex(a->values.size()) : 0;
}

// The element is borrowed: it is not retained for the caller, who must retain it to keep it beyond
// the array's life. An index out of range gives null.
const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index)
{
    const auto *a = as<ArrayObject>(array, ArrayType);
    return a && index >= 0 && index < CFIndex(a->values.size()) ? a->values[std::size_t(index)] : nullptr;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const void *, const void *)
{
    return reinterpret_cast<CFMutableDictionaryRef>(static_cast<CFObject *>(new DictionaryObject));
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key, const void *value)
{
    auto *d = as<DictionaryObject>(dict, DictionaryType);
    if (!d || !key || !value)
        return;
    // Retained before the old value is released, because both may be the same object with the
    // dictionary holding its only reference; releasing first would delete it.
    CFRetain(value);
    for (auto &entry : d->entries) {
        if (sameKey(entry.first, key)) {
            // On replacement the entry keeps its first key, and the key passed in is not retained.
            CFRelease(entry.second);
            entry.second = value;
            return;
        }
    }
    // Only the key is retained here; the value's reference was taken above.
    d->entries.emplace_back(CFRetain(key), value);
}

// The value is borrowed, as with array elements. Null values are never stored, so for a valid
// dictionary and key null means that the key is absent.
const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key)
{
    const auto *d = as<DictionaryObject>(dict, DictionaryType);
    if (!d || !key)
        return nullptr;
    for (const auto &entry : d->entries) {
        if (sameKey(entry.first, key))
            return entry.second;
    }
    return nullptr;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict)
{
    const auto *d = as<DictionaryObject>(dict, DictionaryType);
    return d ? CFIndex(d->entries.size()) : 0;
}

} // extern "C"

namespace parv::platform::sim {

long liveCFObjects()
{
    return liveObjects.load(std::memory_order_relaxed);
}

namespace detail {

// The caller owns the result. The temporary UTF-8 bytes last until the call returns, by which time
// they have been copied.
CFStringRef makeString(const QString &text)
{
    return CFStringCreateWithCString(kCFAllocatorDefault, text.toUtf8().constData(), kCFStringEncodingUTF8);
}

// Leaves the caller's reference untouched, so a string obtained from a property read must still be
// released. Null or an object of another type gives a null QString.
QString toQString(CFStringRef string)
{
    const auto *s = as<StringObject>(string, StringType);
    return s ? QString::fromUtf8(s->utf8.data(), qsizetype(s->utf8.size())) : QString();
}

} // namespace detail
} // namespace parv::platform::sim
