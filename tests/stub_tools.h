// Fixtures for running stand-in programs: small files in a temporary
// directory that is put at the front of an absolute PATH for as long as the
// fixture lives, and a standard input the children must not inherit.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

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

// Puts a pipe on this process's own stdin for one test, so a child that
// inherited it instead of getting the null device would show it. Works also
// when the test was started with its stdin closed.
class StandardInputIsAPipe {
public:
    StandardInputIsAPipe() : saved_(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3))
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        // Above 2 first: with stdin closed, the pipe itself may have landed on 0.
        const int readEnd = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 3);
        ::close(ends[0]);
        ::close(ends[1]);
        replaced_ = readEnd >= 0 && ::dup2(readEnd, STDIN_FILENO) == STDIN_FILENO;
        if (readEnd >= 0)
            ::close(readEnd);
    }
    ~StandardInputIsAPipe()
    {
        if (saved_ >= 0) {
            ::dup2(saved_, STDIN_FILENO);
            ::close(saved_);
        } else {
            ::close(STDIN_FILENO);
        }
    }
    StandardInputIsAPipe(const StandardInputIsAPipe&) = delete;
    StandardInputIsAPipe& operator=(const StandardInputIsAPipe&) = delete;

    bool replaced() const { return replaced_; }

private:
    int saved_;
    bool replaced_ = false;
};
