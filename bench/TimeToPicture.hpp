// Time to picture: cold opens by camera state, close -> reopen cold and warm,
// and a soak of warm toggles; printed as rows of the session benchmark.
#pragma once

// Returns false (with a line on standard error) when a camera did not come
// up. `cameraModeAvailable`: the USB view is active, so a camera in camera
// mode can be recognised and walked. `enumerationMs`: what one enumeration
// of the simulated bus costs (the scenario's enumerationMs).
bool runTimeToPicture(bool quick, bool cameraModeAvailable, double enumerationMs = 30);
