// Stand-in programs for the tests: small files in a temporary directory that
// is put at the front of an absolute PATH for as long as the fixture lives.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

class StubTools {
public:
    StubTools() : savedPath_(qgetenv("PATH")) { QVERIFY(dir_.isValid()); }
    ~StubTools() { qputenv("PATH", savedPath_); }
    StubTools(const StubTools&) = delete;
    StubTools& operator=(const StubTools&) = delete;

    QString path() const { return dir_.path(); }
    QString filePath(const QString& name) const { return dir_.filePath(name); }

    // A shell script named `name` whose body is `body`, executable by everyone.
    void addScript(const QString& name, const QByteArray& body)
    {
        addFile(name, "#!/bin/sh\n" + body + "\n", executable);
    }

    void addFile(const QString& name, const QByteArray& content, QFile::Permissions permissions)
    {
        QFile file(dir_.filePath(name));
        QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file.errorString()));
        QCOMPARE(file.write(content), content.size());
        file.close();
        QVERIFY(file.setPermissions(permissions));
    }

    void addDirectory(const QString& name) { QVERIFY(QDir(dir_.path()).mkpath(name)); }

    // PATH becomes this directory, then `rest` (which may be empty).
    void putFirstOnPath(const QByteArray& rest = "/usr/bin:/bin")
    {
        QByteArray value = dir_.path().toUtf8();
        if (!rest.isEmpty())
            value += ":" + rest;
        qputenv("PATH", value);
    }

    static constexpr QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner
        | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

private:
    QTemporaryDir dir_;
    QByteArray savedPath_;
};
