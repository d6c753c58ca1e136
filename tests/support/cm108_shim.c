/* A stand-in for a CM108 sound interface's HID device, loaded with LD_PRELOAD.
 *
 * hamlib opens the hidraw device it is given and asks the kernel who made it
 * (HIDIOCGRAWINFO) before it sets a GPIO pin; a plain file would fail that question. This
 * library answers it for every descriptor with the CM108's USB ids, so that a plain file can
 * stand in for /dev/hidrawN: the HID reports that set the pins are then written into the file,
 * one after the other, where a test reads them back.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/hidraw.h>
#include <stdarg.h>
#include <sys/ioctl.h>

enum { kBusUsb = 3, kCmediaVendor = 0x0d8c, kCm108Product = 0x000c };

int ioctl(int fd, unsigned long request, ...) {
  static int (*real_ioctl)(int, unsigned long, ...);
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request == HIDIOCGRAWINFO) {
    struct hidraw_devinfo* info = (struct hidraw_devinfo*)arg;
    info->bustype = kBusUsb;
    info->vendor = kCmediaVendor;
    info->product = kCm108Product;
    return 0;
  }
  if (!real_ioctl) real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
  return real_ioctl(fd, request, arg);
}
