#include "ui/style.hpp"

#include <imgui.h>

namespace brisklane::ui {

// Minimal look until the full style lands.
void install_style(float content_scale)
{
    ImGui::StyleColorsLight();
    ImGui::GetStyle().ScaleAllSizes(content_scale);
}

} // namespace brisklane::ui
