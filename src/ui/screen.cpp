#include "ui/screen.hpp"

#include "app/meter_app.hpp"

#include <imgui.h>

namespace brisklane::ui {

// Placeholder of the run state until the full screen lands.
void draw_screen(MeterApp& app)
{
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove
        | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (ImGui::Begin("##screen", nullptr, flags)) {
        ImGui::TextUnformatted("Brisklane");
        ImGui::TextUnformatted(app.status.c_str());
        if (ImGui::Button("Start")) app.start_run();
        ImGui::SameLine();
        if (ImGui::Button("Stop")) app.request_stop();
    }
    ImGui::End();
}

} // namespace brisklane::ui
