#pragma once

#include <QString>

#include <optional>

// The isolated environment of the engine's self tests, installed by main before any runtime exists.
namespace parv::testing {

struct RegressionPaths
{
    QString root;
    QString settingsUserRoot;
    QString settingsSystemRoot;
};

// Checks PARV_TEST_ROOT, isolates storage, settings and discovery, prints the "ISOLATION {...}" report.
// Refusals print "ISOLATION_ERROR <message>" on stderr and return nothing.
std::optional<RegressionPaths> installRegressionEnvironment();

namespace regression_detail {
// All on texts with "/" separators, cleaned, compared case-sensitively.
bool same(const QString &a, const QString &b);
bool inside(const QString &path, const QString &root); // strictly below
bool ordinaryAncestors(const QString &path);           // no symbolic link on the way up
bool contained(const QString &path, const QString &root);
// Entries of a folder, hidden and system ones included; "." and ".." not.
QStringList entries(const QString &folder);
} // namespace regression_detail

} // namespace parv::testing
