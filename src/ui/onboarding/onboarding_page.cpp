/*
 * Gives each setup page a fixed name, spelled exactly like its enumerator, for traces and
 * messages.
 */
#include "ui/onboarding/onboarding_page.h"


namespace murmurel {

std::string_view toString(OnboardingPage page) {
  switch (page) {
    case OnboardingPage::permissions:
      return "permissions";
    case OnboardingPage::hotkeyTutorial:
      return "hotkeyTutorial";
    case OnboardingPage::modelDownload:
      return "modelDownload";
    case OnboardingPage::unsupported:
      return "unsupported";
    case OnboardingPage::troubleshoot:
      return "troubleshoot";
    case OnboardingPage::insufficientRAM:
      return "insufficientRAM";
  }
  // Reached only for a value outside the six enumerators, such as one cast from an integer.
  return "unknown";
}

}  // namespace murmurel
