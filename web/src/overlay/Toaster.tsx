import { Toaster as Sonner } from "sonner";

export function Toaster() {
  return (
    <Sonner
      position="top-center"
      offset={{ top: 52 }}
      mobileOffset={{ top: 52 }}
      toastOptions={{ className: "norvane-toast", unstyled: false }}
      visibleToasts={3}
    />
  );
}
