#pragma once

class ToastView;

// Where the toast's pixels go. The toast widget is the one look everywhere; a presenter puts
// it on screen: as a window of its own (X11, Xwayland), or painted into a surface that the
// compositor shows above everything (Qt natively on Wayland, where a Qt window cannot be
// placed or kept out of the focus).
class ToastPresenter {
public:
    virtual ~ToastPresenter() = default;
    // Shows the view, bottom centre, bottomOffset pixels above the free area's lower edge; when
    // it is already shown, brings the screen up to date with the view's size and content.
    virtual void present(ToastView* view, int bottomOffset) = 0;
    // Takes the toast off the screen.
    virtual void withdraw(ToastView* view) = 0;
};

// The toast as a frameless top-level Qt window that never takes the focus.
class WindowToastPresenter final : public ToastPresenter {
public:
    void present(ToastView* view, int bottomOffset) override;
    void withdraw(ToastView* view) override;
};
