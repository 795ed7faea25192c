void x11_placeholder() {}
