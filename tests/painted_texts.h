// What a label put on screen, as against what its text says: the text it
// held each time it was painted, and whether a stand-in program had started
// by then (the stand-in makes a file first thing).
#pragma once

#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QList>
#include <QString>
#include <QStringList>

class PaintedTexts : public QObject {
public:
    PaintedTexts(QLabel* label, QString standInStartedFile)
        : label_(label), standInStartedFile_(std::move(standInStartedFile))
    {
        label_->installEventFilter(this);
    }
    ~PaintedTexts() override { label_->removeEventFilter(this); }
    PaintedTexts(const PaintedTexts&) = delete;
    PaintedTexts& operator=(const PaintedTexts&) = delete;

    bool paintedBeforeStandInStarted(const QString& text) const
    {
        for (const Painting& painting : paintings_)
            if (painting.text == text && !painting.standInHadStarted)
                return true;
        return false;
    }

    // For a failure message: every painting in order, "*" marking those made
    // after the stand-in started.
    QString history() const
    {
        QStringList lines;
        for (const Painting& painting : paintings_)
            lines << (painting.standInHadStarted ? "* " : "  ") + painting.text;
        return "painted: [" + lines.join(" | ") + "]";
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            paintings_.append({label_->text(), QFile::exists(standInStartedFile_)});
        return false;
    }

private:
    struct Painting {
        QString text;
        bool standInHadStarted;
    };
    QLabel* label_;
    QString standInStartedFile_;
    QList<Painting> paintings_;
};
