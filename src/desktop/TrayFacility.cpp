/*
 * Builds tray menu entries; a separator is just a default-constructed entry, while item() must set
 * the kind.
 */
#include "desktop/TrayFacility.h"

TrayMenuItem TrayMenuItem::separator()
{
    return TrayMenuItem{};
}

TrayMenuItem TrayMenuItem::item(QString label, std::function<void()> action)
{
    TrayMenuItem entry;
    entry.kind = Kind::Label;
    entry.label = std::move(label);
    entry.action = std::move(action);
    return entry;
}
