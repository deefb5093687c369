#pragma once

#include <QString>

#include <optional>

struct AppLocale;
class QLocale;

// The texts that follow the interface language: the five of the menus, the tray's tooltip, the node
// list's latency figures and the start-up preferences. S holds nothing: each getter looks its key up
// in the catalogue of the process-wide message locale that the latest load() set, and falls back to
// the English text, which equals the key.
class S final
{
public:
    QString close() const;
    QString exit() const;
    QString launch() const;
    QString node() const;
    QString setting() const;
    // The tray icon's tooltip states.
    QString connected() const;
    QString notConnected() const;
    // The core looks for its node again; a dead core's block keeps the machine offline.
    QString reconnecting() const;
    QString networkBlocked() const;
    // The window's strip while a dead core's block keeps the machine offline, and its control.
    QString blockedBanner() const;
    QString restoreNetwork() const;
    QString restoringNetwork() const;
    QString restoreNetworkHow() const;

    // The node list's latency figures: what they measure, the control that measures again, the
    // outcomes that have no time, and the age of a figure that is no longer fresh.
    QString latencyCaption() const;
    QString latencyTest() const;
    QString latencyTesting() const;
    QString latencyPausedWhileConnected() const;
    QString latencyTimeout() const;
    QString latencyFailed() const;
    QString latencyFastest() const;
    QString latencyAge(int minutes) const;
    // A figure as a screen reader says it: "18 毫秒", "18 milliseconds".
    QString latencySpoken(int ms) const;

    // The settings page's start-up preferences, and why a connect on start did not happen.
    QString startAtLogin() const;
    QString connectOnStart() const;
    QString connectOnStartNoPassword() const;
    QString connectOnStartNoRoute() const;
    QString connectOnStartNoNode() const;

    // Registers the catalogue for the locale and makes its name the message locale; completes at
    // once. The locale's name is its canonical form, even when a shorter catalogue name matched.
    static S load(const AppLocale& locale);
    static S load(const QLocale& locale);

    // The S of the latest load; an error (std::logic_error) when nothing was loaded yet.
    static S of();
    static std::optional<S> maybeOf();
    // For code without a widget context (the tray): the getters work whether or not a load happened.
    static S current() { return S(); }

    // The name load() uses for a locale: the language alone when the country code is present but
    // empty, otherwise language, script and country joined by "_".
    static QString localeNameFor(const AppLocale& locale);

    static void resetForTesting();

private:
    S() = default;
    static QString lookup(const QString& key);
};
