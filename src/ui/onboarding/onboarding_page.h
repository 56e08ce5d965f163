/*
 * Declares the setup window's pages, an array of every page for looping over them, and the lookup
 * of each page's name.
 */
#pragma once

#include <array>
#include <string_view>

namespace murmurel {

// The pages of the setup window.
enum class OnboardingPage { permissions, hotkeyTutorial, modelDownload, unsupported, troubleshoot, insufficientRAM };

// This list is kept in step with the enumeration by hand, so a new page must be added here and in
// toString.
inline constexpr std::array kAllOnboardingPages = {
    OnboardingPage::permissions,  OnboardingPage::hotkeyTutorial, OnboardingPage::modelDownload,
    OnboardingPage::unsupported,  OnboardingPage::troubleshoot,   OnboardingPage::insufficientRAM,
};

std::string_view toString(OnboardingPage page);

}  // namespace murmurel
