#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>

struct ProcessResult
{
    QStringList command; // program and arguments as run
    int exitCode = 0;
    // Ended by a signal rather than with a status (exitCode then means nothing).
    bool endedBySignal = false;
    QByteArray standardOutput;
    QByteArray standardError;

    QString outText() const { return QString::fromLocal8Bit(standardOutput); }
    QString errText() const { return QString::fromLocal8Bit(standardError); }
};

// A command that exited with a status other than 0, ended by a signal or could not be started.
class ShellException : public std::runtime_error
{
public:
    ShellException(const QString& message, std::optional<ProcessResult> result);

    QString text() const { return QString::fromStdString(what()); }
    const std::optional<ProcessResult>& result() const { return m_result; }

private:
    std::optional<ProcessResult> m_result;
};

struct ShellOptions
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // First word → the words it stands for, e.g. "sudo" → "sudo --stdin".
    QHash<QString, QString> aliases;
    // The administrator password: written in one chunk, then closed, to the standard input of the
    // sudo lines alone, and only when sudo will ask for it (a probe "sudo -n true" fails). Every
    // other command gets a closed, empty standard input. Never part of a result or failure text.
    std::optional<QByteArray> standardInput;
    std::optional<QString> workingDirectory;
    // Each line of a command's standard output as it comes (without its end of line, secret
    // masked), for a command that reports while it runs, such as the core. A line longer than
    // maxOutputLine is dropped whole. Called on the runner's thread while the run is under way.
    std::function<void(const QString& line)> onOutputLine;
    static constexpr qsizetype maxOutputLine = 4096;
};

// Runs a script of command lines one after another; the first failing line fails the run.
class ShellRunner final
{
public:
    explicit ShellRunner(ShellOptions options = {});

    // The runner's environment with the alias that makes sudo read the password from standard input.
    static ShellOptions sudoOptions(std::optional<QByteArray> standardInput = std::nullopt);

    QCoro::Task<QList<ProcessResult>> run(QString script) const;
    // One command given as words, for arguments that may hold spaces (such as a path under HOME);
    // a first word "sudo" makes it a sudo line.
    QCoro::Task<ProcessResult> runCommand(QStringList command) const;

    // Trims a line and splits it at runs of spaces, then applies the aliases.
    QStringList words(const QString& line) const;

    static constexpr auto sudoProgram = "sudo";

private:
    QCoro::Task<ProcessResult> runLine(QStringList command, bool sudoLine) const;
    QCoro::Task<ProcessResult> execute(QStringList command, std::optional<QByteArray> input, bool readLines) const;

    ShellOptions m_options;
};
