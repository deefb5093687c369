#pragma once

#include <QWidget>

#include <functional>

// A page whose widgets are made the first time it shows, or when something needs them earlier: a
// page the user has not opened costs the start-up nothing of its widgets.
class LazyPage final : public QWidget
{
    Q_OBJECT

public:
    // Makes the content as a child of the given parent; called at most once.
    using Factory = std::function<QWidget*(QWidget* parent)>;

    explicit LazyPage(Factory factory, QWidget* parent = nullptr);

    // The content, made now if it is not yet.
    QWidget* content();
    bool isBuilt() const { return m_content != nullptr; }

Q_SIGNALS:
    // The content has just been made.
    void built(QWidget* content);

protected:
    void showEvent(QShowEvent* event) override;

private:
    Q_DISABLE_COPY_MOVE(LazyPage)

    Factory m_factory;
    QWidget* m_content = nullptr;
};
