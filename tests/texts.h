// What the panel shows, exactly as a user reads it: the texts of texts.json,
// which the end-to-end tests read too.
#pragma once

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>

namespace texts {

inline const QJsonObject& all()
{
    static const QJsonObject object = [] {
        QFile file(QStringLiteral(QUORVANE_TEST_TEXTS));
        if (!file.open(QIODevice::ReadOnly))
            qFatal("cannot read %s", QUORVANE_TEST_TEXTS);
        return QJsonDocument::fromJson(file.readAll()).object();
    }();
    return object;
}

inline QString text(const char* key)
{
    return all().value(QLatin1String(key)).toString();
}

inline QString status(const QString& button)
{
    return all().value(QLatin1String("status")).toObject().value(button).toString();
}

// Whether `failure` takes one of the forms of failure text that the manual
// page shows, each a regular expression over the whole text.
inline bool takesAFailureForm(const QString& failure)
{
    const QJsonObject forms = all().value(QLatin1String("failure_forms")).toObject();
    for (auto form = forms.begin(); form != forms.end(); ++form)
        if (form.key() != QLatin1String("about") && QRegularExpression(form.value().toString()).match(failure).hasMatch())
            return true;
    return false;
}

inline QString startFailed(const QString& failure, const QString& output)
{
    return failure + ": " + output;
}

inline QString waitingFailed(const QString& failure)
{
    return text("waiting_failed_prefix") + failure;
}

inline QString killDone(const QString& output)
{
    return text("kill_done_before_output") + output + text("kill_done_after_output");
}

inline QString killFailed(const QString& failure, const QString& output)
{
    return text("kill_failed_prefix") + failure + "\n" + output + text("kill_failed_after_output");
}

} // namespace texts
