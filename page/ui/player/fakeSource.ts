// For the tests' stand-ins of a <video>: the source attribute the player's
// model puts on and takes off, and how often the element was told to load.
export function fakeSource() {
  return {
    src: '',
    readyState: 4,
    loads: 0,
    getAttribute(this: { src: string }, name: string): string | null {
      return name === 'src' && this.src !== '' ? this.src : null;
    },
    removeAttribute(this: { src: string }, name: string): void {
      if (name === 'src') this.src = '';
    },
    load(this: { loads: number }): void {
      this.loads += 1;
    },
  };
}
