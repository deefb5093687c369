/*
 * Runs command lines as child processes and hands back what they wrote and how they ended. A
 * script is split into lines, each line into words with an alias applied to its first word, and
 * each command is then awaited before the next one starts. Every path meets in execute, which
 * starts the process, feeds its input, gathers both streams and throws a ShellException for
 * anything but exit status 0. Before that, runLine decides whether the configured standard input
 * goes along, so callers should not pass it to execute themselves.
 */
#include "proxy/ShellRunner.h"

#include <QCoroSignal>
#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <memory>

namespace
{
    QString describe(const QStringList& command)
    {
        return command.join(QLatin1Char(' '));
    }

    // The standard input is the administrator password: it is blanked wherever a command echoed it,
    // whole or line by line, before anything leaves the runner.
    QByteArray masked(QByteArray bytes, const std::optional<QByteArray>& input)
    {
        // Without input there is nothing to hide, so the bytes pass unchanged.
        if (!input) {
            return bytes;
        }
        static const QByteArray mask = QByteArrayLiteral("******");
        QByteArrayList secrets{*input};
        for (QByteArray line : input->split('\n')) {
            if (line.endsWith('\r')) {
                line.chop(1);
            }
            secrets << line;
        }
        // Longest first, or a short secret would break up a longer one that contains it: with the
        // lines "ab" and "abcd", replacing "ab" first would turn "abcd" into "******cd" and show
        // its end.
        std::sort(secrets.begin(), secrets.end(),
            [](const QByteArray& a, const QByteArray& b) { return a.size() > b.size(); });
        for (const QByteArray& secret : secrets) {
            // Input that ends in a newline splits into an empty last piece, which is nothing to
            // search for.
            if (!secret.isEmpty()) {
                bytes.replace(secret, mask);
            }
        }
        return bytes;
    }

    QString lastErrorLine(const QByteArray& standardError)
    {
        // Trimmed before the last line is taken, so a final newline does not yield an empty one:
        // "a\nb\n" gives "b". The cut at 300 characters keeps messages short.
        const QString text = QString::fromLocal8Bit(standardError).trimmed();
        const QString last = text.section(QLatin1Char('\n'), -1).trimmed();
        return last.left(300);
    }
}

// The result is empty when no process ran: an empty command, a program not found or a failed
// start.
ShellException::ShellException(const QString& message, std::optional<ProcessResult> result)
    : std::runtime_error(message.toStdString())
    , m_result(std::move(result))
{
}

ShellRunner::ShellRunner(ShellOptions options)
    : m_options(std::move(options))
{
}

ShellOptions ShellRunner::sudoOptions(std::optional<QByteArray> standardInput)
{
    ShellOptions options;
    // With --stdin, sudo reads the password from its standard input instead of the terminal.
    options.aliases.insert(QStringLiteral("sudo"), QStringLiteral("sudo --stdin"));
    options.standardInput = std::move(standardInput);
    return options;
}

QStringList ShellRunner::words(const QString& line) const
{
    // Splits at spaces only and knows no quoting, so an argument written in a line cannot contain
    // a space.
    static const QRegularExpression spaces(QStringLiteral(" +"));
    QStringList parts = line.trimmed().split(spaces, Qt::SkipEmptyParts);
    if (!parts.isEmpty()) {
        const auto alias = m_options.aliases.constFind(parts.first());
        if (alias != m_options.aliases.constEnd()) {
            parts.removeFirst();
            // The alias is expanded once and its words are not looked up again, so "sudo" can
            // stand for "sudo --stdin": "sudo  ls" becomes sudo, --stdin, ls.
            parts = alias->split(spaces, Qt::SkipEmptyParts) + parts;
        }
    }
    return parts;
}

// The script is taken by value so that it lives in the coroutine across suspensions. The runner is
// reached through this and must outlive the task. A failing line throws, which skips the later
// lines and drops the earlier results.
QCoro::Task<QList<ProcessResult>> ShellRunner::run(QString script) const
{
    QList<ProcessResult> results;
    const QStringList lines = script.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        // Only a sudo line may read the password; the alias does not change its first word.
        const bool sudoLine = line.trimmed().section(QLatin1Char(' '), 0, 0) == QLatin1String(sudoProgram);
        QStringList command = words(line);
        if (command.isEmpty()) {
            continue;
        }
        results.append(co_await runLine(std::move(command), sudoLine));
    }
    co_return results;
}

QCoro::Task<ProcessResult> ShellRunner::runCommand(QStringList command) const
{
    // The words are used as given, without splitting or aliases, so arguments may contain spaces,
    // but a sudo command must bring its own --stdin.
    const bool sudoLine = !command.isEmpty() && command.first() == QLatin1String(sudoProgram);
    co_return co_await runLine(std::move(command), sudoLine);
}

QCoro::Task<ProcessResult> ShellRunner::runLine(QStringList command, bool sudoLine) const
{
    std::optional<QByteArray> input;
    if (sudoLine && m_options.standardInput) {
        // sudo that does not ask (root, cached credentials, a no-password rule) hands its standard
        // input to the command it runs: the password goes only where sudo will read it itself.
        bool asks = true;
        QStringList probe;
        // With -n, sudo fails instead of asking, so exit status 0 means that no password is
        // needed. The probe gets no input, and its output is kept from the line handler.
        probe << QString::fromLatin1(sudoProgram) << QStringLiteral("-n") << QStringLiteral("true");
        try {
            co_await execute(std::move(probe), std::nullopt, false);
            asks = false;
        } catch (const ShellException&) {
        }
        if (asks) {
            input = m_options.standardInput;
        }
    }
    co_return co_await execute(std::move(command), std::move(input), true);
}

QCoro::Task<ProcessResult> ShellRunner::execute(
    QStringList command, std::optional<QByteArray> input, bool readLines) const
{
    if (command.isEmpty()) {
        throw ShellException(QStringLiteral("empty command"), std::nullopt);
    }
    const QString directory = m_options.workingDirectory.value_or(QDir::currentPath());
    // Builds the exception for every failure below. The detail is picked from the error output
    // after masking, so an echoed password does not reach the message that way.
    const auto failure = [&](const QString& status, std::optional<ProcessResult> result = std::nullopt) {
        QString message
            = QStringLiteral("%1, command: \"%2\", working directory: %3").arg(status, describe(command), directory);
        if (result) {
            result->standardOutput = masked(result->standardOutput, input);
            result->standardError = masked(result->standardError, input);
            const QString detail = lastErrorLine(result->standardError);
            if (!detail.isEmpty()) {
                message += QStringLiteral(", error: ") + detail;
            }
        }
        return ShellException(message, std::move(result));
    };

    // The program is found on the runner's own PATH, not on the client's.
    QString program = command.first();
    if (!program.contains(QLatin1Char('/'))) {
        const QStringList searchPath
            = m_options.environment.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
        program = QStandardPaths::findExecutable(program, searchPath);
        if (program.isEmpty()) {
            throw failure(QStringLiteral("command not found"));
        }
    }

    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(command.mid(1));
    process->setProcessEnvironment(m_options.environment);
    process->setWorkingDirectory(directory);

    // A long-running command such as the core may write for days: only the tail of each stream is kept.
    QByteArray out;
    QByteArray err;
    // Drops the oldest bytes beyond 262144: a full buffer that receives 100 more loses its first
    // 100.
    const auto collect = [](QByteArray& buffer, QByteArray chunk) {
        constexpr qsizetype keep = 256 * 1024;
        buffer += chunk;
        if (buffer.size() > keep) {
            buffer.remove(0, buffer.size() - keep);
        }
    };
    // The line being read: bounded, so a command that never ends a line cannot grow it.
    QByteArray partial;
    bool overlong = false;
    // Cuts the chunks into lines and carries an unfinished one over in partial: "ab\ncd" followed
    // by "ef\n" delivers "ab", then "cdef". An overlong line is skipped up to its newline, and the
    // next one is delivered normally.
    const auto deliverLines = [&](const QByteArray& chunk, bool atEnd) {
        if (!readLines || !m_options.onOutputLine) {
            return;
        }
        qsizetype from = 0;
        for (;;) {
            const qsizetype newline = chunk.indexOf('\n', from);
            const QByteArray piece = chunk.mid(from, newline < 0 ? -1 : newline - from);
            if (!overlong) {
                partial += piece;
                if (partial.size() > ShellOptions::maxOutputLine) {
                    // Cut anywhere, a line could show part of the secret: it is dropped whole.
                    overlong = true;
                    partial.clear();
                }
            }
            if (newline < 0) {
                break;
            }
            if (!overlong) {
                if (partial.endsWith('\r')) {
                    partial.chop(1);
                }
                m_options.onOutputLine(QString::fromLocal8Bit(masked(partial, input)));
            }
            partial.clear();
            overlong = false;
            from = newline + 1;
        }
        // A last line without a newline is delivered only here, once the process has ended.
        if (atEnd && !overlong && !partial.isEmpty()) {
            m_options.onOutputLine(QString::fromLocal8Bit(masked(partial, input)));
            partial.clear();
        }
    };
    QObject::connect(process.get(), &QProcess::readyReadStandardOutput, process.get(), [&] {
        const QByteArray chunk = process->readAllStandardOutput();
        deliverLines(chunk, false);
        collect(out, chunk);
    });
    QObject::connect(process.get(), &QProcess::readyReadStandardError, process.get(),
        [&] { collect(err, process->readAllStandardError()); });

    bool failedToStart = false;
    QObject::connect(
        process.get(), &QProcess::errorOccurred, process.get(), [&failedToStart](QProcess::ProcessError e) {
            // Other errors, such as a crash, are judged by the exit status after the end.
            if (e == QProcess::FailedToStart) {
                failedToStart = true;
            }
        });

    process->start();
    // A start that fails ends in NotRunning without a started signal, so the state change is awaited.
    while (process->state() == QProcess::Starting) {
        co_await qCoro(process.get(), &QProcess::stateChanged);
    }
    if (failedToStart) {
        throw failure(QStringLiteral("failed to start (%1)").arg(process->errorString()));
    }
    if (input) {
        process->write(*input);
    }
    // Closed in every case, so that a command waiting for input sees its end instead of hanging.
    process->closeWriteChannel();

    // A short command may have finished already, and waiting for a signal that has passed would
    // never end.
    if (process->state() != QProcess::NotRunning) {
        co_await qCoro(process.get(), &QProcess::finished);
    }

    ProcessResult result;
    result.command = command;
    result.exitCode = process->exitCode();
    result.endedBySignal = process->exitStatus() == QProcess::CrashExit;
    const QByteArray lastOutput = process->readAllStandardOutput();
    // Called even when nothing is left to read, because it also flushes the unfinished line.
    deliverLines(lastOutput, true);
    collect(out, lastOutput);
    collect(err, process->readAllStandardError());
    result.standardOutput = masked(std::move(out), input);
    result.standardError = masked(std::move(err), input);

    // Checked before the exit code, which means nothing after a signal.
    if (result.endedBySignal) {
        throw failure(QStringLiteral("ended by a signal"), std::move(result));
    }
    if (result.exitCode != 0) {
        throw failure(QStringLiteral("exit status %1").arg(result.exitCode), std::move(result));
    }
    co_return result;
}
